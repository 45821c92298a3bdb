#include "redis_broker.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include <boost/asio/post.hpp>
#include <hiredis/hiredis.h>
#include <nlohmann/json.hpp>

#include "cluster_scripts.h"
#include "json_scan.h"

namespace velocrin::relay {

namespace net = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kBeatEvery = 1000ms;
// A node whose heartbeat is this old is dead: its members leave their rooms.
constexpr std::int64_t kHeartbeatTtlMs = 5000;

std::int64_t wall_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string_view str(const redisReply* r) { return r ? std::string_view(r->str, r->len) : std::string_view(); }

std::uint64_t integer_of(std::string_view s) {
  std::uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

std::uint64_t integer(const redisReply* r) {
  if (!r) return 0;
  if (r->type == REDIS_REPLY_INTEGER) return r->integer < 0 ? 0 : static_cast<std::uint64_t>(r->integer);
  return integer_of(str(r));
}

// "1700000000000-3" -> {ms, seq}; "" (not stored) -> {0, 0}.
std::pair<std::uint64_t, std::uint64_t> stream_id(std::string_view id) {
  std::pair<std::uint64_t, std::uint64_t> out{0, 0};
  auto dash = id.find('-');
  if (dash == std::string_view::npos) return out;
  std::from_chars(id.data(), id.data() + dash, out.first);
  std::from_chars(id.data() + dash + 1, id.data() + id.size(), out.second);
  return out;
}

// Splits "<len>:<bytes><len>:<bytes>..." into views; false when malformed.
bool fields(std::string_view text, std::vector<std::string_view>& out) {
  out.clear();
  while (!text.empty()) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    std::size_t n = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + colon, n);
    if (ec != std::errc() || p != text.data() + colon || text.size() - colon - 1 < n) return false;
    out.push_back(text.substr(colon + 1, n));
    text.remove_prefix(colon + 1 + n);
  }
  return true;
}

const redisReply* element(const redisReply* r, std::size_t i) {
  return r && r->type == REDIS_REPLY_ARRAY && i < r->elements ? r->element[i] : nullptr;
}

std::string_view entry_field(const redisReply* entry_fields, std::string_view name) {
  if (!entry_fields || entry_fields->type != REDIS_REPLY_ARRAY) return {};
  for (std::size_t i = 0; i + 1 < entry_fields->elements; i += 2)
    if (str(entry_fields->element[i]) == name) return str(entry_fields->element[i + 1]);
  return {};
}

FramePtr small(std::string text) {
  auto f = std::make_shared<Frame>();
  f->head = std::move(text);
  return f;
}

}  // namespace

struct RedisBroker::LocalRoom {
  std::string id, id_json;
  // A member's live packets come on the node's channel, its replays as the
  // answer to its join: two connections to Redis, either may be ahead.
  struct Member {
    std::string nick;
    int pending = 0;  // joins sent, not answered yet; live frames wait meanwhile
    std::vector<std::pair<std::string, FramePtr>> waiting;  // with their stream ids
    // The newest packet the last join replayed: a live copy of it or of an
    // older one came late and is not sent again.
    std::pair<std::uint64_t, std::uint64_t> replayed{0, 0};
  };
  std::unordered_map<Peer*, Member> members;
};

struct RedisBroker::Local {
  std::unordered_map<std::string, std::unique_ptr<LocalRoom>> rooms;
  std::unordered_map<Peer*, std::vector<LocalRoom*>> peer_rooms;
  std::unordered_map<std::uint64_t, Peer*> by_id;
  std::uint64_t next_id = 1;
  std::size_t connections = 0;

  LocalRoom* room(const std::string& id) {
    auto it = rooms.find(id);
    return it == rooms.end() ? nullptr : it->second.get();
  }
  void forget_if_empty(LocalRoom* r) {
    if (r->members.empty()) rooms.erase(r->id);
  }
};

RedisBroker::RedisBroker(const Limits& limits, RedisEndpoint endpoint, std::string node_id, BrokerEvents events)
    : limits_(limits),
      node_(std::move(node_id)),
      events_(std::move(events)),
      started_ms_(wall_ms()),
      work_(net::make_work_guard(ioc_)),
      beat_timer_(ioc_),
      local_(std::make_unique<Local>()) {
  commands_ = std::make_unique<RedisLink>(
      ioc_, endpoint, RedisLink::Events{[this] { on_link_up(); }, [this](const std::string& w) { on_link_down(w); }});
  subscriber_ = std::make_unique<RedisLink>(
      ioc_, endpoint, RedisLink::Events{[this] { on_link_up(); }, [this](const std::string& w) { on_link_down(w); }},
      RedisLink::Subscription{"vr:ch:" + node_, [this](std::string_view m) { on_message(m); }});
}

RedisBroker::~RedisBroker() { stop(); }

void RedisBroker::start() {
  net::post(ioc_, [this] {
    commands_->start();
    subscriber_->start();
    beat();
  });
  thread_ = std::thread([this] { ioc_.run(); });
}

void RedisBroker::stop() {
  if (!thread_.joinable()) return;
  net::post(ioc_, [this] {
    beat_timer_.cancel();
    commands_->stop();
    subscriber_->stop();
    work_.reset();
  });
  thread_.join();
}

std::string RedisBroker::member_of(const Peer& p) const { return node_ + "/" + std::to_string(p.hub.id); }

std::string RedisBroker::online_tail() const { return R"(,"online":)" + std::to_string(online_.load()) + "}"; }

void RedisBroker::eval(const char* which, std::vector<std::string> args, RedisLink::Reply done) {
  net::post(ioc_, [this, which, args = std::move(args), done = std::move(done)] {
    auto sha = sha_.find(which);
    std::vector<std::string_view> argv{"EVALSHA", sha == sha_.end() ? std::string_view() : sha->second, "0"};
    for (const auto& a : args) argv.push_back(a);
    if (sha == sha_.end() || !commands_->command(argv, done)) done(nullptr);
  });
}

// --- Redis links ---------------------------------------------------------

void RedisBroker::on_link_up() {
  if (!commands_->up() || !subscriber_->up()) return;
  static const std::pair<const char*, const char*> kScripts[] = {
      {"join", cluster_scripts::kJoin},   {"packet", cluster_scripts::kPacket}, {"leave", cluster_scripts::kLeave},
      {"beat", cluster_scripts::kBeat},   {"start", cluster_scripts::kStart},   {"count", cluster_scripts::kCount},
      {"stats", cluster_scripts::kStats}, {"ledger", cluster_scripts::kLedger},
  };
  auto left = std::make_shared<std::size_t>(std::size(kScripts));
  for (const auto& script : kScripts) {
    const char* name = script.first;
    std::string text = std::string(cluster_scripts::kCommon) + script.second;
    commands_->command({"SCRIPT", "LOAD", text}, [this, name, left](const redisReply* r) {
      if (!r || r->type != REDIS_REPLY_STRING) return;  // the link went; it reloads on its next up
      sha_[name] = std::string(str(r));
      if (--*left == 0) register_node();
    });
  }
}

void RedisBroker::register_node() {
  std::size_t connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connections = local_->connections;
  }
  eval("start", {node_, std::to_string(kHeartbeatTtlMs), std::to_string(connections)}, [this](const redisReply* r) {
    if (!r || r->type != REDIS_REPLY_INTEGER) return;
    online_ = integer(r);
    registered_ = true;
    healthy_ = true;
    if (events_.note) events_.note("redis: serving as node " + node_);
  });
}

void RedisBroker::on_link_down(const std::string& why) {
  sha_.clear();
  registered_ = false;
  bool was = healthy_.exchange(false);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++epoch_;
    for (auto& entry : local_->rooms)
      for (auto& [peer, m] : entry.second->members) m.pending = 0, m.waiting.clear();
  }
  if (events_.trouble) events_.trouble("redis: " + why);
  if (was && events_.unavailable) events_.unavailable();
}

void RedisBroker::beat() {
  if (registered_) {
    std::uint64_t d, l;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      d = std::exchange(dropped_, 0);
      l = std::exchange(limited_, 0);
    }
    eval("beat", {node_, std::to_string(kHeartbeatTtlMs), std::to_string(d), std::to_string(l)},
         [this, d, l](const redisReply* r) {
           if (r && r->type == REDIS_REPLY_INTEGER) {
             online_ = integer(r);
             return;
           }
           std::lock_guard<std::mutex> lock(mutex_);
           dropped_ += d, limited_ += l;  // counted at the next beat
         });
  }
  beat_timer_.expires_after(kBeatEvery);
  beat_timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) beat();
  });
}

// --- connections and records --------------------------------------------

void RedisBroker::connect(Peer& p, std::function<void(std::size_t)> counted) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (p.hub.connected) return counted(online_);
  p.hub.id = local_->next_id++;
  p.hub.connected = true;
  p.hub.tokens = limits_.burst;
  p.hub.refilled_ms = wall_ms();
  local_->by_id[p.hub.id] = &p;
  ++local_->connections;
  ++online_;
  // Counted in Redis before the handshake's answer leaves, so a record
  // from any node after it already counts this connection.
  eval("count", {node_, "1"}, [this, counted = std::move(counted)](const redisReply* r) {
    if (r && r->type == REDIS_REPLY_INTEGER) online_ = integer(r);
    counted(online_);
  });
}

std::size_t RedisBroker::disconnect(Peer& p) {
  std::vector<std::string> args;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!p.hub.connected) return online_;
    p.hub.connected = false;
    --local_->connections;
    local_->by_id.erase(p.hub.id);
    args = {node_, member_of(p)};
    if (auto it = local_->peer_rooms.find(&p); it != local_->peer_rooms.end()) {
      for (LocalRoom* r : it->second) {
        args.push_back(r->id);
        r->members.erase(&p);
        local_->forget_if_empty(r);
      }
      local_->peer_rooms.erase(it);
    }
  }
  if (online_ > 0) --online_;
  eval("leave", std::move(args), [this](const redisReply* r) {
    if (r && r->type == REDIS_REPLY_INTEGER) online_ = integer(r);
  });
  return online_;
}

void RedisBroker::send_error(Peer& p, Verdict v) {
  p.deliver(small(std::string(R"({"type":"error","error":")") + verdict_code(v) + "\"" + online_tail()));
}

Verdict RedisBroker::receive_binary(Peer& p) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!take_token(p.hub, limits_, wall_ms())) {
    ++limited_;
    return Verdict::rate_limited;
  }
  ++dropped_;
  send_error(p, Verdict::bad_record);
  return Verdict::bad_record;
}

void RedisBroker::receive(std::vector<Received>& batch) {
  for (Received& r : batch) {
    if (!r.from->hub.connected) continue;
    r.verdict = r.frame ? receive_record(*r.from, std::move(r.rec), r.frame, &r.reason) : receive_binary(*r.from);
  }
}

Verdict RedisBroker::receive_record(Peer& p, ClientRecord rec, const Body& frame, std::string* reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!take_token(p.hub, limits_, wall_ms())) {
    ++limited_;
    if (!p.hub.told_limited) send_error(p, Verdict::rate_limited);
    p.hub.told_limited = true;
    return Verdict::rate_limited;
  }
  Verdict v = Verdict::bad_record;
  if (auto* j = std::get_if<JoinRecord>(&rec)) {
    auto& mine = local_->peer_rooms[&p];
    LocalRoom* r = local_->room(j->room);
    bool member = r && r->members.count(&p);
    if (!member && mine.size() >= limits_.max_rooms) {
      v = Verdict::too_many_rooms;
    } else {
      if (!r) {
        auto fresh = std::make_unique<LocalRoom>();
        fresh->id = j->room;
        append_json_string(fresh->id_json, j->room);
        r = fresh.get();
        local_->rooms.emplace(j->room, std::move(fresh));
      }
      auto& m = r->members[&p];
      if (!member) mine.push_back(r);
      m.nick = j->nick;
      ++m.pending;
      Peer* peer = &p;
      std::string room = j->room;
      eval("join", {node_, member_of(p), j->room, j->nick, std::to_string(limits_.retention_ms)},
           [this, peer, room, epoch = epoch_](const redisReply* reply) { joined(peer, room, epoch, reply); });
      v = Verdict::accepted;
    }
  } else if (auto* k = std::get_if<PacketRecord>(&rec)) {
    LocalRoom* r = local_->room(k->room);
    v = !r || !r->members.count(&p) ? Verdict::not_joined
        : k->room == kLobby        ? admit_lobby_packet(p.hub, k->payload.size(), limits_, wall_ms())
                                   : Verdict::accepted;
    if (v == Verdict::accepted)
      eval("packet",
           {member_of(p), k->room, std::to_string(k->seq), std::string(k->payload), k->payload_empty ? "1" : "0",
            std::to_string(limits_.retention_ms), std::to_string(limits_.room_packets),
            std::to_string(limits_.room_bytes), std::to_string(limits_.total_packets),
            std::to_string(limits_.total_bytes)},
           [](const redisReply*) {});
  } else if (reason) {
    *reason = std::get<BadRecord>(rec).reason;
  }
  (void)frame;
  if (v == Verdict::bad_record) ++dropped_;
  else if (v != Verdict::accepted) ++limited_;
  if (v != Verdict::accepted) send_error(p, v);
  return v;
}

// --- what Redis hands back ------------------------------------------------

void RedisBroker::joined(Peer* p, const std::string& room_id, std::uint64_t epoch, const redisReply* r) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (epoch != epoch_) return;  // Redis was lost meanwhile; the socket is being closed
  LocalRoom* room = local_->room(room_id);
  if (!room) return;
  auto it = room->members.find(p);
  if (it == room->members.end()) return;  // left meanwhile
  auto& m = it->second;
  --m.pending;
  if (!r || r->type != REDIS_REPLY_ARRAY || r->elements < 4) {
    if (m.pending == 0) m.waiting.clear();
    return;
  }
  online_ = integer(element(r, 2));
  const std::string tail = online_tail();
  p->deliver(small(R"({"type":"joined","chatHash":)" + room->id_json + R"(,"peers":)" +
                   std::to_string(integer(element(r, 1))) + tail));

  const std::string me = member_of(*p);
  const redisReply* held = element(r, 3);
  for (std::size_t i = 0; held && i < held->elements; ++i) {
    const redisReply* entry = held->element[i];
    const redisReply* f = element(entry, 1);
    m.replayed = stream_id(str(element(entry, 0)));
    if (entry_field(f, "f") == me) continue;
    Body payload = make_body(entry_field(f, "p"));
    auto frame = std::make_shared<Frame>();
    frame->head = R"({"type":"packet","chatHash":)" + room->id_json + R"(,"seq":)" + std::string(entry_field(f, "q")) +
                  R"(,"payload":)";
    frame->owner = payload;
    frame->body = std::string_view(*payload).substr(0, payload->empty() ? 0 : payload->size() - 1);
    frame->tail = (entry_field(f, "e") == "1" ? R"("replayed":true})" : R"(,"replayed":true})") + tail;
    p->deliver(frame);
  }
  if (m.pending > 0) return;
  for (auto& [id, frame] : m.waiting)
    if (id.empty() || stream_id(id) > m.replayed) p->deliver(frame);
  m.waiting.clear();
}

void RedisBroker::on_message(std::string_view text) {
  std::vector<std::string_view> f;
  if (!fields(text, f) || f.empty() || f[0] == "H") return;
  if (f.size() < 8) return;
  const std::string_view kind = f[0], room_id = f[1], id = f[2], sender = f[3], seq = f[4];
  online_ = integer_of(f[6]);
  std::lock_guard<std::mutex> lock(mutex_);
  LocalRoom* room = local_->room(std::string(room_id));
  if (!room) return;
  const std::string tail = online_tail();
  FramePtr frame;
  if (kind == "P") {
    Body payload = make_body(f[7]);
    auto fr = std::make_shared<Frame>();
    fr->head = R"({"type":"packet","chatHash":)" + room->id_json + R"(,"seq":)" + std::string(seq) + R"(,"payload":)";
    fr->owner = payload;
    fr->body = *payload;
    fr->tail = tail;
    frame = std::move(fr);
  } else if (kind == "J") {
    frame = small(R"({"type":"peer_joined","chatHash":)" + room->id_json + R"(,"peers":)" + std::string(f[5]) + tail);
  } else if (kind == "L") {
    std::string t = R"({"type":"peer_left","chatHash":)" + room->id_json + R"(,"nick":)";
    append_json_string(t, f[7]);
    t += R"(,"peers":)" + std::string(f[5]) + tail;
    frame = small(std::move(t));
  } else {
    return;
  }
  const std::string prefix = node_ + "/";
  std::uint64_t sender_id = 0;
  if (sender.starts_with(prefix))
    std::from_chars(sender.data() + prefix.size(), sender.data() + sender.size(), sender_id);
  for (auto& [peer, m] : room->members) {
    if (sender_id != 0 && peer->hub.id == sender_id) continue;  // never one's own packet or join
    if (m.pending > 0)
      m.waiting.emplace_back(std::string(id), frame);
    else if (id.empty() || stream_id(id) > m.replayed)
      peer->deliver(frame);
  }
}

// --- HTTP answers ----------------------------------------------------------

void RedisBroker::stats(Answer done) {
  std::uint64_t d, l;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    d = std::exchange(dropped_, 0);
    l = std::exchange(limited_, 0);
  }
  eval("stats", {std::to_string(limits_.retention_ms), std::to_string(d), std::to_string(l)},
       [this, d, l, done = std::move(done)](const redisReply* r) {
         if (!r || r->type != REDIS_REPLY_ARRAY || r->elements < 7) {
           std::lock_guard<std::mutex> lock(mutex_);
           dropped_ += d, limited_ += l;
           done("");
           return;
         }
         online_ = integer(r->element[0]);
         nlohmann::ordered_json j = {
             {"ok", true},
             {"online", integer(r->element[0])},
             {"messages", integer(r->element[1])},
             {"chats", integer(r->element[2])},
             {"uptime_s", (wall_ms() - started_ms_) / 1000},
             {"stored", integer(r->element[3])},
             {"stored_bytes", integer(r->element[4])},
             {"dropped", integer(r->element[5])},
             {"limited", integer(r->element[6])},
         };
         done(j.dump());
       });
}

void RedisBroker::ledger(Answer done) {
  eval("ledger", {std::to_string(limits_.retention_ms)}, [done = std::move(done)](const redisReply* r) {
    if (!r || r->type != REDIS_REPLY_ARRAY) {
      done("");
      return;
    }
    std::vector<LedgerRow> rows;
    rows.reserve(r->elements);
    for (std::size_t i = 0; i < r->elements; ++i) {
      const redisReply* entry = r->element[i];
      const redisReply* f = element(entry, 1);
      LedgerRow row{};
      const std::string tag = ledger_tag(entry_field(f, "r"));
      std::copy_n(tag.begin(), std::min(tag.size(), row.tag.size()), row.tag.begin());
      row.seq = integer_of(entry_field(f, "q"));
      row.bytes = integer_of(entry_field(f, "b"));
      row.at_ms = static_cast<std::int64_t>(stream_id(str(element(entry, 0))).first);
      rows.push_back(row);
    }
    done(ledger_json(rows));
  });
}

}  // namespace velocrin::relay
