// The operating system's secure random source (getrandom). It blocks until
// the kernel pool is seeded and throws RandomUnavailable rather than ever
// handing out bytes that did not come from it.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>

namespace velocrin {

struct RandomUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void fill_random(std::span<std::uint8_t> out);

}  // namespace velocrin
