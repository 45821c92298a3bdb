// Message texts the relay holds (a record being handed on, a stored packet,
// what waits in send queues), each counted once however many sockets and
// rooms share it, so the memory bound sees what is really kept.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace velocrin::relay {

using Body = std::shared_ptr<const std::string>;

// Takes `text` over; its size counts until the last holder lets go.
Body make_body(std::string text);
inline Body make_body(std::string_view text) { return make_body(std::string(text)); }

// The total size of the bodies alive now, in this process.
std::size_t bodies_bytes();

}  // namespace velocrin::relay
