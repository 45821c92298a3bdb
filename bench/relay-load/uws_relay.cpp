// The third anchor for bench/relay-load: the relay job on uWebSockets and
// uSockets, compiled by uws-anchor.sh against checkouts handed to it
// (nothing of theirs is kept in this repository). Scaled the way programs
// on that library scale: one App and loop per thread, each listening on the
// port (the kernel spreads connections over them), nothing shared on the
// hot path but the rooms, which are split over shards by name, each shard
// behind its own lock, taken only to look up and update, never while
// writing. Frames for members on another loop are gathered per loop and
// handed to it with Loop::defer once per turn of this loop, which wakes it.
// The records are the relay's: join (joined, peer_joined, replay of held
// packets with "replayed": true), packet (to the other members, held with
// the relay's default bounds: per room, and the total split evenly over the
// shards), peer_left on close, "online" in every record; /health. The
// fields are found by a small scanner, as the relay's own does, not a JSON
// library. Not for use beyond the bench.
//
//   uws-relay PORT [THREADS]
#include <algorithm>
#include <array>
#include <functional>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "App.h"

namespace {

constexpr std::int64_t kRetentionMs = 5 * 60 * 1000;
constexpr std::size_t kRoomPackets = 1000;
constexpr std::size_t kTotalPackets = 20000;
constexpr std::size_t kShards = 64;
const std::string kLobby = "__presence__";

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

struct PerSocket {
  std::uint64_t id = 0;
  std::vector<std::string> rooms;
};
using WS = uWS::WebSocket<false, true, PerSocket>;

// The sockets of this thread's loop, by id: a deferred frame finds its
// socket here, or nothing if it has closed.
thread_local std::unordered_map<std::uint64_t, WS*> alive;

using Outbox = std::vector<std::pair<std::uint64_t, std::string>>;
// Frames this loop produced for sockets of other loops, until its turn ends.
thread_local std::unordered_map<uWS::Loop*, Outbox> outboxes;

void deliver_here(std::uint64_t to, const std::string& text) {
  auto it = alive.find(to);
  if (it != alive.end()) it->second->send(text, uWS::OpCode::TEXT);
}

// Runs after each turn of this thread's loop.
void flush_outboxes(uWS::Loop*) {
  for (auto& [loop, box] : outboxes) {
    if (box.empty()) continue;
    loop->defer([frames = std::move(box)] {
      for (const auto& [to, text] : frames) deliver_here(to, text);
    });
    box = Outbox();
  }
}

struct Member {
  uWS::Loop* loop;
  std::string nick;
};

struct Held {
  std::string room;
  std::string seq;
  std::string payload;
  std::int64_t at;
  std::uint64_t from;
};

struct Room {
  std::unordered_map<std::uint64_t, Member> members;
  std::deque<const Held*> held;
};

// The raw JSON value of a top-level member of `text`: a string's contents,
// a number's digits, an object with its braces. Empty when absent.
std::string_view field(std::string_view text, std::string_view name) {
  std::string key = "\"" + std::string(name) + "\":";
  std::size_t at = text.find(key);
  if (at == std::string_view::npos) return {};
  at += key.size();
  if (at >= text.size()) return {};
  if (text[at] == '"') {
    std::size_t end = at + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    return end < text.size() ? text.substr(at + 1, end - at - 1) : std::string_view();
  }
  if (text[at] == '{') {
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = at; i < text.size(); ++i) {
      const char c = text[i];
      if (in_string) {
        if (c == '\\') ++i;
        else if (c == '"') in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{') {
        ++depth;
      } else if (c == '}' && --depth == 0) {
        return text.substr(at, i - at + 1);
      }
    }
    return {};
  }
  std::size_t end = at;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  return text.substr(at, end - at);
}

// What a record sends, gathered under a shard's lock and sent after it.
struct Out {
  std::uint64_t to;
  uWS::Loop* loop;
  std::string text;
};
thread_local std::vector<Out> pending;

// On this loop at once; on another, when that loop wakes for it.
void send_pending() {
  uWS::Loop* here = uWS::Loop::get();
  for (Out& o : pending) {
    if (o.loop == here) deliver_here(o.to, o.text);
    else outboxes[o.loop].emplace_back(o.to, std::move(o.text));
  }
  pending.clear();
}

class Relay {
 public:
  void open(WS* ws) {
    PerSocket* p = ws->getUserData();
    p->id = next_id_++;
    alive[p->id] = ws;
    ++online_;
  }

  void close(WS* ws) {
    PerSocket* p = ws->getUserData();
    alive.erase(p->id);
    const std::size_t online = --online_;
    for (const std::string& id : p->rooms) {
      Shard& s = shard(id);
      std::lock_guard<std::mutex> lock(s.m);
      Room& r = s.rooms[id];
      auto it = r.members.find(p->id);
      if (it == r.members.end()) continue;
      const std::string nick = std::move(it->second.nick);
      r.members.erase(it);
      if (id != kLobby) {
        const std::string note = R"({"type":"peer_left","chatHash":")" + id + R"(","nick":")" + nick + R"(","peers":)" +
                                 std::to_string(r.members.size()) + R"(,"online":)" + std::to_string(online) + "}";
        for (auto& [other, m] : r.members) pending.push_back({other, m.loop, note});
      }
      if (r.members.empty() && r.held.empty()) s.rooms.erase(id);
    }
    send_pending();
  }

  void message(WS* ws, std::string_view text, uWS::OpCode op) {
    if (op != uWS::OpCode::TEXT) return;
    PerSocket* p = ws->getUserData();
    const std::string_view type = field(text, "type");
    const std::string id(field(text, "chatHash"));
    if (id.empty()) return;
    const std::string online = std::to_string(online_.load());
    uWS::Loop* here = uWS::Loop::get();
    Shard& s = shard(id);
    if (type == "join") {
      std::unique_lock<std::mutex> lock(s.m);
      Room& r = s.rooms[id];
      const bool fresh = !r.members.count(p->id);
      r.members[p->id] = Member{here, std::string(field(text, "nick"))};
      if (fresh) p->rooms.push_back(id);
      const std::string peers = std::to_string(r.members.size());
      pending.push_back({p->id, here,
                         R"({"type":"joined","chatHash":")" + id + R"(","peers":)" + peers + R"(,"online":)" + online + "}"});
      expire(s);
      for (const Held* h : r.held) {
        if (h->from == p->id) continue;
        std::string payload = h->payload;
        payload.insert(payload.size() - 1, payload.size() > 2 ? R"(,"replayed":true)" : R"("replayed":true)");
        pending.push_back({p->id, here,
                           R"({"type":"packet","chatHash":")" + id + R"(","seq":)" + h->seq + R"(,"payload":)" + payload +
                               R"(,"online":)" + online + "}"});
      }
      if (fresh && id != kLobby) {
        const std::string note =
            R"({"type":"peer_joined","chatHash":")" + id + R"(","peers":)" + peers + R"(,"online":)" + online + "}";
        for (auto& [other, m] : r.members)
          if (other != p->id) pending.push_back({other, m.loop, note});
      }
    } else if (type == "packet") {
      const std::string_view seq = field(text, "seq");
      const std::string_view payload = field(text, "payload");
      if (seq.empty() || payload.empty()) return;
      const std::string out = R"({"type":"packet","chatHash":")" + id + R"(","seq":)" + std::string(seq) +
                              R"(,"payload":)" + std::string(payload) + R"(,"online":)" + online + "}";
      std::lock_guard<std::mutex> lock(s.m);
      auto it = s.rooms.find(id);
      if (it == s.rooms.end() || !it->second.members.count(p->id)) return;
      Room& r = it->second;
      for (auto& [other, m] : r.members)
        if (other != p->id) pending.push_back({other, m.loop, out});
      if (id != kLobby) {
        s.store.push_back(Held{id, std::string(seq), std::string(payload), now_ms(), p->id});
        r.held.push_back(&s.store.back());
        if (r.held.size() > kRoomPackets) r.held.pop_front();
        expire(s);
      }
    }
    send_pending();
  }

 private:
  struct Shard {
    std::mutex m;
    std::unordered_map<std::string, Room> rooms;
    std::deque<Held> store;
  };

  Shard& shard(const std::string& id) { return shards_[std::hash<std::string>{}(id) % kShards]; }

  // Oldest first: past the retention time or the shard's part of the total bound.
  static void expire(Shard& s) {
    const std::int64_t cutoff = now_ms() - kRetentionMs;
    while (!s.store.empty() && (s.store.front().at <= cutoff || s.store.size() > kTotalPackets / kShards)) {
      const Held* h = &s.store.front();
      auto it = s.rooms.find(h->room);
      if (it != s.rooms.end()) {
        auto& held = it->second.held;
        auto at = std::find(held.begin(), held.end(), h);
        if (at != held.end()) held.erase(at);
        if (it->second.members.empty() && held.empty()) s.rooms.erase(it);
      }
      s.store.pop_front();
    }
  }

  std::atomic<std::uint64_t> next_id_{1};
  std::atomic<std::size_t> online_{0};
  std::array<Shard, kShards> shards_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: uws-relay PORT [THREADS]\n");
    return 2;
  }
  const int port = std::stoi(argv[1]);
  const int threads = argc > 2 ? std::max(1, std::stoi(argv[2])) : 1;
  Relay relay;
  auto serve = [&] {
    uWS::Loop::get()->addPostHandler(&outboxes, flush_outboxes);
    uWS::App()
        .ws<PerSocket>("/*", {.compression = uWS::DISABLED,
                              .maxPayloadLength = 32 * 1024 * 1024,
                              .idleTimeout = 300,
                              .maxBackpressure = 128 * 1024 * 1024,
                              .open = [&](WS* ws) { relay.open(ws); },
                              .message = [&](WS* ws, std::string_view m, uWS::OpCode op) { relay.message(ws, m, op); },
                              .close = [&](WS* ws, int, std::string_view) { relay.close(ws); }})
        .get("/health", [](auto* res, auto*) { res->end("ok\n"); })
        .listen("127.0.0.1", port, [port](auto* socket) {
          if (!socket) std::fprintf(stderr, "uws-relay: cannot listen on %d\n", port);
        })
        .run();
  };
  std::fprintf(stderr, "uws relay on 127.0.0.1:%d, %d threads\n", port, threads);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back(serve);
  serve();
  for (auto& t : pool) t.join();
  return 0;
}
