// The relay's log on stderr.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <unordered_map>

#include "net.h"

namespace velocrin::relay {

// One line per event on stderr; never a payload, nick or room id.
class Log {
 public:
  explicit Log(bool quiet) : quiet_(quiet) {}
  void event(const std::string& line) const {
    if (!quiet_) write(line);
  }
  void error(const std::string& line) const { write("error " + line); }

  // A flood of refused connections must not become a flood of lines: the
  // first of each kind is written, later ones are summed into one line per
  // kRefusalEvery. Called from the acceptor's loop only.
  void refused(const char* why, std::int64_t now_ms) {
    Refusals& r = refusals_[why];
    if (now_ms - r.last_ms >= kRefusalEvery) {
      r.last_ms = now_ms;
      write_refusals(why, r, 1);
    } else {
      ++r.unwritten;
    }
  }
  void flush_refusals(std::int64_t now_ms) {
    for (auto& [why, r] : refusals_)
      if (r.unwritten > 0 && now_ms - r.last_ms >= kRefusalEvery) {
        r.last_ms = now_ms;
        write_refusals(why, r, 0);
      }
  }

 private:
  static constexpr std::int64_t kRefusalEvery = 10'000;
  struct Refusals {
    std::int64_t last_ms = -kRefusalEvery;
    std::uint64_t unwritten = 0;
  };
  void write_refusals(const std::string& why, Refusals& r, std::uint64_t now_too) {
    const std::uint64_t n = r.unwritten + now_too;
    r.unwritten = 0;
    write("error refused " + (n == 1 ? std::string("a connection") : std::to_string(n) + " connections") + ": " + why);
  }
  std::unordered_map<std::string, Refusals> refusals_;

  static void write(const std::string& line) {
    std::int64_t ms = wall_ms();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
    std::fprintf(stderr, "%s.%03dZ %s\n", stamp, static_cast<int>(ms % 1000), line.c_str());
  }
  bool quiet_;
};


}  // namespace velocrin::relay
