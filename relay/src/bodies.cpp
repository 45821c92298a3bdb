/*
 * Keeps a process-wide total of body sizes, raised when a text is wrapped and lowered by the
 * wrapper's destructor.
 */
#include "bodies.h"

#include <atomic>

namespace velocrin::relay {
namespace {

std::atomic<std::size_t> live_bytes{0};

struct Counted {
  explicit Counted(std::string&& t) : text(std::move(t)), size(text.size()) { live_bytes += size; }
  ~Counted() { live_bytes -= size; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  // Must stay declared before size: members initialize in declaration order, and size is read from
  // it.
  const std::string text;
  const std::size_t size;
};

}  // namespace

Body make_body(std::string text) {
  auto held = std::make_shared<const Counted>(std::move(text));
  return Body(held, &held->text);  // one allocation; the count goes with it
}

std::size_t bodies_bytes() { return live_bytes.load(std::memory_order_relaxed); }

}  // namespace velocrin::relay
