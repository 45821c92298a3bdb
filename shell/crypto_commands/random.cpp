/*
 * Fills a buffer from getrandom, resuming after short reads and interrupting signals until it is
 * full; other errors throw, and an empty span makes no system call.
 */
#include "crypto_commands/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace velocrin {

void fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw RandomUnavailable(std::string("getrandom: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(got);
  }
}

}  // namespace velocrin
