// Frame headers of what the relay writes: a server's frames are unmasked, so
// a relayed record is a few header bytes before a shared body.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velocrin::relay {

// The unmasked header of a server's text frame carrying `size` bytes, and
// its length alone.
std::size_t text_frame_header(std::size_t size, std::array<unsigned char, 10>& out);
inline std::size_t frame_header_size(std::size_t size) { return size < 126 ? 2 : size <= 0xFFFF ? 4 : 10; }

enum class Control : unsigned char { close = 0x8, ping = 0x9, pong = 0xA };
// A whole control frame; `payload` is at most 125 bytes.
std::string control_frame(Control op, std::string_view payload);
// A close frame with `code`, or none for 1005 (no code was given).
std::string close_frame(std::uint16_t code);

}  // namespace velocrin::relay
