#include "wire.h"

#include <cstdint>

namespace velocrin::relay {

std::size_t text_frame_header(std::size_t size, std::array<unsigned char, 10>& out) {
  out[0] = 0x81;  // final fragment, text
  if (size < 126) {
    out[1] = static_cast<unsigned char>(size);
    return 2;
  }
  if (size <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<unsigned char>(size >> 8);
    out[3] = static_cast<unsigned char>(size);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<unsigned char>(static_cast<std::uint64_t>(size) >> (56 - 8 * i));
  return 10;
}

}  // namespace velocrin::relay
