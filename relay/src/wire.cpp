/*
 * Encodes the unmasked headers and control frames the relay sends; text_frame_header() must agree
 * with frame_header_size(), by which the session counts sent bytes.
 */
#include "wire.h"

namespace velocrin::relay {

std::size_t text_frame_header(std::size_t size, std::array<unsigned char, 10>& out) {
  out[0] = 0x81;  // final fragment, text
  if (size < 126) {
    out[1] = static_cast<unsigned char>(size);
    return 2;
  }
  if (size <= 0xFFFF) {
    // 126 announces a 16-bit big-endian length: 300 becomes 0x01 0x2C.
    out[1] = 126;
    out[2] = static_cast<unsigned char>(size >> 8);
    out[3] = static_cast<unsigned char>(size);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<unsigned char>(static_cast<std::uint64_t>(size) >> (56 - 8 * i));
  return 10;
}

std::string control_frame(Control op, std::string_view payload) {
  std::string f;
  f.reserve(2 + payload.size());
  f += static_cast<char>(0x80 | static_cast<unsigned char>(op));
  // A length of 126 would read as the extended-length marker, hence the limit on `payload`.
  f += static_cast<char>(payload.size());
  f.append(payload);
  return f;
}

std::string close_frame(std::uint16_t code) {
  // 1005 is reserved and may not appear on the wire.
  if (code == 1005) return control_frame(Control::close, {});
  const char body[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return control_frame(Control::close, std::string_view(body, 2));
}

}  // namespace velocrin::relay
