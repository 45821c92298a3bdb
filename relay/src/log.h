// The relay's log on stderr.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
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
  // kRepeatEvery.
  void refused(const char* why, std::int64_t now_ms) {
    repeat("refused", why, "refused a connection: " + std::string(why), now_ms);
  }
  // The same for what one connection's client did wrong (a bad record, a
  // broken frame, a slow reader): many connections can do it at once.
  // `kind` is the part of `line` that the summary names.
  void error_of_kind(const std::string& kind, const std::string& line, std::int64_t now_ms) {
    repeat("error", kind, line, now_ms);
  }
  // Writes the sums that are due; called every few hundred milliseconds.
  void flush_repeats(std::int64_t now_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [key, r] : repeats_)
      if (r.unwritten > 0 && now_ms - r.last_ms >= kRepeatEvery) {
        r.last_ms = now_ms;
        write_sum(r);
      }
  }

 private:
  static constexpr std::int64_t kRepeatEvery = 10'000;
  struct Repeats {
    std::string group;
    std::string kind;
    std::int64_t last_ms = -kRepeatEvery;
    std::uint64_t unwritten = 0;
  };
  void repeat(const char* group, const std::string& kind, const std::string& line, std::int64_t now_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    Repeats& r = repeats_[std::string(group) + '\n' + kind];
    if (now_ms - r.last_ms < kRepeatEvery) {
      ++r.unwritten;
      return;
    }
    r.group = group;
    r.kind = kind;
    r.last_ms = now_ms;
    if (r.unwritten > 0) write_sum(r);
    write("error " + line);
  }
  void write_sum(Repeats& r) {
    const std::uint64_t n = r.unwritten;
    r.unwritten = 0;
    if (r.group == "refused")
      write("error refused " + (n == 1 ? std::string("a connection") : std::to_string(n) + " connections") + ": " + r.kind);
    else
      write("error " + std::to_string(n) + " more in " + std::to_string(kRepeatEvery / 1000) + " s: " + r.kind);
  }
  std::mutex mutex_;
  std::unordered_map<std::string, Repeats> repeats_;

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
