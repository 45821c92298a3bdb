// The hub driven by a script decoded from the input: peers connect, join,
// send packets and arbitrary frames, and leave while the clock moves (also
// backwards, as a wall clock may). Small limits so every bound is reached.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "check.h"
#include "frame_check.h"
#include "hub.h"
#include "json_scan.h"

using namespace velocrin;
using namespace velocrin::relay;

namespace {

constexpr int kPeers = 4;
constexpr int kMaxSteps = 400;

Limits small_limits() {
  Limits l;
  l.max_rooms = 4;
  l.rate = 50;
  l.burst = 20;
  l.retention_ms = 1000;
  l.room_bytes = 2048;
  l.room_packets = 6;
  l.total_bytes = 6144;
  l.total_packets = 16;
  return l;
}

std::string room_token(FuzzedDataProvider& in) {
  std::string id;
  switch (in.ConsumeIntegralInRange(0, 5)) {
    case 0: id = std::string(kLobby); break;
    case 1: id = "a"; break;
    case 2: id = "b"; break;
    case 3: id = std::string(kMaxRoomIdBytes, 'c'); break;
    case 4: id = "\xC3\xA9\xE2\x80\xA6"; break;  // non-ASCII, cut by the ledger
    default: id = in.ConsumeRandomLengthString(kMaxRoomIdBytes + 8); break;
  }
  std::string token;
  append_json_string(token, id);
  return token;
}

std::string join_frame(FuzzedDataProvider& in) {
  std::string text = R"({"type":"join","chatHash":)" + room_token(in) + R"(,"nick":)";
  append_json_string(text, in.ConsumeRandomLengthString(kMaxNickBytes + 8));
  return text + "}";
}

std::string packet_frame(FuzzedDataProvider& in) {
  std::string text = R"({"type":"packet","chatHash":)" + room_token(in);
  text += R"(,"seq":)" + std::to_string(in.ConsumeIntegralInRange<std::uint64_t>(0, kMaxSeq + 1));
  std::string payload = in.ConsumeBool() ? "{}" : in.ConsumeRandomLengthString(3000);
  return text + R"(,"payload":)" + payload + "}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const Limits limits = small_limits();
  std::int64_t now = 1'700'000'000'000;
  Hub hub(limits, [&now] { return now; });
  fuzz::Senders senders;
  std::array<std::unique_ptr<fuzz::CheckingPeer>, kPeers> peers;
  for (auto& p : peers) p = std::make_unique<fuzz::CheckingPeer>(hub, senders);

  for (int step = 0; step < kMaxSteps && in.remaining_bytes() > 0; ++step) {
    const int who = in.ConsumeIntegralInRange(0, kPeers - 1);
    fuzz::CheckingPeer& p = *peers[who];
    const int op = in.ConsumeIntegralInRange(0, 6);
    if (op == 0) {
      hub.connect(p);
    } else if (op == 1) {
      hub.disconnect(p);
    } else if (op == 5) {
      now += in.ConsumeIntegralInRange<std::int64_t>(-2000, 3 * limits.retention_ms);
      if (in.ConsumeBool()) hub.expire();
    } else if (op == 6) {
      fuzz::check_store(hub, limits, now);
    } else if (p.state.connected) {
      if (op == 4) {
        hub.receive_binary(p);
        continue;
      }
      std::string text = op == 2 ? join_frame(in) : op == 3 ? packet_frame(in) : in.ConsumeRandomLengthString(4000);
      // The socket layer closes a connection whose text is not UTF-8, all
      // but a cut-off end.
      if (!fuzz::utf8_but_for_its_end(text)) {
        hub.disconnect(p);
        continue;
      }
      std::string reason;
      const Verdict v = hub.receive(p, senders.keep(std::move(text), p), &reason);
      // A refused record always says why, and only a refused record does.
      FUZZ_CHECK((v == Verdict::bad_record) == !reason.empty());
    }
    FUZZ_CHECK(hub.stored_packets() <= limits.total_packets && hub.stored_bytes() <= limits.total_bytes);
  }
  fuzz::check_store(hub, limits, now);

  // Once everyone has left and the retention time has passed, nothing is held.
  for (auto& p : peers) hub.disconnect(*p);
  now += limits.retention_ms + 1;
  hub.expire();
  FUZZ_CHECK(hub.online() == 0);
  FUZZ_CHECK(hub.chats() == 0);
  FUZZ_CHECK(hub.stored_packets() == 0 && hub.stored_bytes() == 0);
  return 0;
}
