#include "redis_broker.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <random>
#include <span>

#include <boost/asio/post.hpp>
#include <hiredis/hiredis.h>

#include "channel_records.h"
#include "cluster_scripts.h"
#include "json_scan.h"
#include "replies.h"

namespace velocrin::relay {

namespace net = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kBeatEvery = 1000ms;
// Packet calls a node keeps out at once, and the most one call carries: a
// file packet (about 28 MB) goes alone.
constexpr int kPacketCallsOut = 2;
constexpr std::size_t kBatchPackets = 256;
constexpr std::size_t kBatchBytes = 4 * 1024 * 1024;
// A record's fields besides its payload, well over what they take: the most
// one message on a node's channel holds is a call's packets with these.
constexpr std::size_t kRecordFieldsBytes = 4096;
constexpr auto kFirstResubscribe = 100ms;
constexpr auto kLastResubscribe = 5000ms;
// Join calls a node keeps out at once.
constexpr int kJoinCallsOut = 4;
// A node whose heartbeat is this old is dead: its members leave their rooms.
constexpr std::int64_t kHeartbeatTtlMs = 5000;

std::int64_t wall_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A refused packet is logged at once, later ones as one line per this.
constexpr std::int64_t kRefusedLogEvery = 10'000;

// Twelve hex digits drawn once per process: a connection's number starts
// again at 1 after a restart, and the sender of a held packet must not be
// taken for the new connection that gets its number.
std::string boot_tag() {
  std::random_device rd;
  const std::uint64_t bits = (std::uint64_t{rd()} << 32 | rd()) ^ static_cast<std::uint64_t>(wall_ms());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(12, '0');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = kHex[(bits >> (4 * i)) & 0xF];
  return out;
}

// On a sharded Redis every key of the broker's carries this tag, so all of
// them live in one slot and each script may touch any of them.
constexpr const char* kClusterTag = "vr";
const std::uint16_t kClusterSlot = key_slot(std::string("{") + kClusterTag + "}");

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

const redisReply* element(const redisReply* r, std::size_t i) {
  return r && r->type == REDIS_REPLY_ARRAY && i < r->elements ? r->element[i] : nullptr;
}

std::string_view entry_field(const redisReply* entry_fields, std::string_view name) {
  if (!entry_fields || entry_fields->type != REDIS_REPLY_ARRAY) return {};
  for (std::size_t i = 0; i + 1 < entry_fields->elements; i += 2)
    if (str(entry_fields->element[i]) == name) return str(entry_fields->element[i + 1]);
  return {};
}

// The common part before a script's body, after the body's first line
// when that is a shebang (Redis reads the flags only from the first line),
// under the key prefix in use.
std::string script_text(std::string_view body, const std::string& prefix) {
  std::string_view shebang;
  if (body.starts_with("#!")) {
    shebang = body.substr(0, body.find('\n') + 1);
    body.remove_prefix(shebang.size());
  }
  std::string text = std::string(shebang) + cluster_scripts::kCommon + std::string(body);
  static const std::string kPrefix = "local P = 'vr:'";
  if (auto at = text.find(kPrefix); at != std::string::npos)
    text.replace(at, kPrefix.size(), "local P = '" + prefix + "'");
  return text;
}

// Memberships one node may hold in Redis, per connection it may have.
constexpr std::size_t kMembershipsPerConnection = 8;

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
    bool stored = false;  // a join of it was answered: Redis has the member
  };
  std::unordered_map<Peer*, Member> members;
};

struct RedisBroker::Local {
  std::unordered_map<std::string, std::unique_ptr<LocalRoom>> rooms;
  std::unordered_map<Peer*, std::vector<LocalRoom*>> peer_rooms;
  std::unordered_map<std::uint64_t, Peer*> by_id;
  std::uint64_t next_id = 1;
  std::size_t connections = 0;
  std::size_t memberships = 0;  // entries of peer_rooms, in all

  LocalRoom* room(const std::string& id) {
    auto it = rooms.find(id);
    return it == rooms.end() ? nullptr : it->second.get();
  }
  void forget_if_empty(LocalRoom* r) {
    if (r->members.empty()) rooms.erase(r->id);
  }
};

RedisBroker::RedisBroker(const Limits& limits, RedisEndpoint endpoint, std::string node_id, BrokerEvents events,
                         RunningClock::Source now_ms)
    : limits_(limits),
      node_(std::move(node_id)),
      self_(node_ + "/" + boot_tag() + "."),
      events_(std::move(events)),
      work_(net::make_work_guard(ioc_)),
      resubscribe_timer_(ioc_),
      resubscribe_after_(kFirstResubscribe),
      beat_timer_(ioc_),
      local_(std::make_unique<Local>()),
      clock_(now_ms ? std::move(now_ms) : RunningClock::Source(wall_ms)) {
  endpoint_ = std::move(endpoint);
  commands_ = std::make_unique<RedisLink>(
      ioc_, endpoint_, RedisLink::Events{[this] { on_link_up(); }, [this](const std::string& w) { on_link_down(w); }});
  subscriber_ = subscriber();
}

std::unique_ptr<RedisSubscriber> RedisBroker::subscriber() {
  RedisSubscriber::Events events;
  events.up = [this] {
    resubscribe_after_ = kFirstResubscribe;
    on_link_up();
  };
  events.message = [this](std::string_view, std::string_view m) { on_message(m); };
  events.down = [this](const std::string& w) { on_subscriber_down(w); };
  const std::size_t most = std::max(limits_.max_frame, kBatchBytes) + kBatchPackets * kRecordFieldsBytes;
  auto s = std::make_unique<RedisSubscriber>(ioc_, endpoint_, RedisSubscriber::Mode::plain, most, std::move(events));
  s->subscribe({prefix_ + "ch:" + node_});
  return s;
}

void RedisBroker::on_subscriber_down(const std::string& why) {
  if (resubscribe_after_ == kFirstResubscribe) on_link_down(why);
  resubscribe_timer_.expires_after(resubscribe_after_);
  resubscribe_after_ = std::min(resubscribe_after_ * 2, std::chrono::milliseconds(kLastResubscribe));
  resubscribe_timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec && work_.owns_work()) subscriber_->start();  // not once stop() has begun
  });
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
    resubscribe_timer_.cancel();
    commands_->stop();
    subscriber_->stop();
    if (cluster_) cluster_->stop();
    work_.reset();
  });
  thread_.join();
}

std::string RedisBroker::member_of(const Peer& p) const { return self_ + std::to_string(p.hub.id); }

void RedisBroker::eval(const char* which, std::vector<std::string> args, RedisLink::Reply done) {
  net::post(ioc_, [this, which, args = std::move(args), done = std::move(done)] {
    auto sha = sha_.find(which);
    std::vector<std::string_view> argv{"EVALSHA", sha == sha_.end() ? std::string_view() : sha->second, "0"};
    for (const auto& a : args) argv.push_back(a);
    if (sha == sha_.end() || !command(argv, done)) done(nullptr);
  });
}

bool RedisBroker::command(const std::vector<std::string_view>& argv, RedisLink::Reply done) {
  return cluster_ ? cluster_->command(kClusterSlot, argv, std::move(done)) : commands_->command(argv, std::move(done));
}

// --- Redis links ---------------------------------------------------------

// Whether the server is one of a sharded Redis is asked first, on the link
// for commands; its answer holds for the broker's life.
void RedisBroker::probe() {
  if (probing_) return;
  probing_ = commands_->command({"INFO", "cluster"}, [this](const redisReply* r) {
    probing_ = false;
    if (!r) return;  // asked again on the next up
    probed_ = true;
    // A server that refuses INFO (renamed away) is taken for a single one.
    if (r->type != REDIS_REPLY_ERROR && str(r).find("cluster_enabled:1") != std::string_view::npos)
      become_cluster();
    else
      on_link_up();
  });
}

// The probe's links go (from the loop, never inside their own callbacks);
// the broker's keys and channel take the hash tag, and the cluster's links
// and a subscriber under the new channel take over. Any server of the
// cluster relays a channel's messages, so the subscriber stays on the seed.
void RedisBroker::become_cluster() {
  prefix_ = std::string("vr:{") + kClusterTag + "}:";
  std::shared_ptr<RedisSubscriber> old(std::move(subscriber_));
  net::post(ioc_, [this, old] {
    old->stop();
    commands_->stop();
  });
  subscriber_ = subscriber();
  cluster_ = std::make_unique<RedisCluster>(
      ioc_, endpoint_, RedisLink::Events{[this] { on_link_up(); }, [this](const std::string& w) { on_link_down(w); }});
  cluster_->start();
  subscriber_->start();
}

void RedisBroker::on_link_up() {
  if (!probed_) {
    if (commands_->up()) probe();
    return;
  }
  if (!(cluster_ ? cluster_->up() : commands_->up()) || !subscriber_->up()) return;
  static const std::pair<const char*, const char*> kScripts[] = {
      {"join", cluster_scripts::kJoin},   {"packets", cluster_scripts::kPackets}, {"leave", cluster_scripts::kLeave},
      {"beat", cluster_scripts::kBeat},   {"start", cluster_scripts::kStart},   {"count", cluster_scripts::kCount},
      {"stats", cluster_scripts::kStats}, {"ledger", cluster_scripts::kLedger},
      {"ledger_changed", cluster_scripts::kLedgerChanged},
  };
  auto left = std::make_shared<std::size_t>(std::size(kScripts));
  for (const auto& script : kScripts) {
    const char* name = script.first;
    const std::string text = script_text(script.second, prefix_);
    command({"SCRIPT", "LOAD", text}, [this, name, left](const redisReply* r) {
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
    outbox_.clear();  // their senders are being closed
    join_queue_.clear();
    for (auto& entry : local_->rooms)
      for (auto& [peer, m] : entry.second->members) m.pending = 0, m.waiting.clear();
  }
  if (events_.trouble) events_.trouble("redis: " + why);
  if (was && events_.unavailable) events_.unavailable();
}

void RedisBroker::beat() {
  log_refusals();
  if (registered_) {
    std::uint64_t d, l;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      d = std::exchange(unsent_.dropped, 0);
      l = std::exchange(unsent_.limited, 0);
    }
    command({"PUBLISH", prefix_ + "ch:" + node_, "1:H"}, [](const redisReply*) {});
    eval("beat", {node_, std::to_string(kHeartbeatTtlMs), std::to_string(d), std::to_string(l)},
         [this, d, l](const redisReply* r) {
           if (r && r->type == REDIS_REPLY_INTEGER) {
             online_ = integer(r);
             return;
           }
           std::lock_guard<std::mutex> lock(mutex_);
           unsent_.dropped += d, unsent_.limited += l;  // counted at the next beat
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
  start_peer(p.hub, local_->next_id++, limits_, clock_.now());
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
      local_->memberships -= it->second.size();
      local_->peer_rooms.erase(it);
    }
  }
  if (online_ > 0) --online_;
  eval("leave", std::move(args), [this](const redisReply* r) {
    if (r && r->type == REDIS_REPLY_INTEGER) online_ = integer(r);
  });
  return online_;
}

Verdict RedisBroker::receive_binary(Peer& p) {
  std::lock_guard<std::mutex> lock(mutex_);
  return handle_binary(*this, limits_, unsent_, p, clock_.now());
}

void RedisBroker::receive(std::vector<Received>& batch) {
  for (Received& r : batch) {
    if (!r.from->hub.connected) continue;
    r.verdict = r.frame ? receive_record(*r.from, std::move(r.rec), r.frame, &r.reason) : receive_binary(*r.from);
  }
}

Verdict RedisBroker::receive_record(Peer& p, ClientRecord rec, const Body& frame, std::string* reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  return handle_record(*this, limits_, unsent_, p, rec, frame, clock_.now(), reason);
}

bool RedisBroker::is_member(Peer& p, const std::string& room) {
  LocalRoom* r = local_->room(room);
  return r && r->members.count(&p);
}

// A node at its bound of memberships takes no new one: each is a few
// hundred bytes in Redis, and Redis's memory is every node's.
std::size_t RedisBroker::rooms_of(Peer& p) {
  if (local_->memberships >= limits_.max_connections * kMembershipsPerConnection) return limits_.max_rooms;
  auto it = local_->peer_rooms.find(&p);
  return it == local_->peer_rooms.end() ? 0 : it->second.size();
}

void RedisBroker::join(Peer& p, JoinRecord& j) {
  LocalRoom* r = local_->room(j.room);
  if (!r) {
    auto fresh = std::make_unique<LocalRoom>();
    fresh->id = j.room;
    append_json_string(fresh->id_json, j.room);
    r = fresh.get();
    local_->rooms.emplace(j.room, std::move(fresh));
  }
  auto [it, first] = r->members.try_emplace(&p);
  if (first) local_->peer_rooms[&p].push_back(r), ++local_->memberships;
  auto& m = it->second;
  m.nick = j.nick;
  ++m.pending;
  Peer* peer = &p;
  join_queue_.push_back({{node_, member_of(p), j.room, j.nick, std::to_string(limits_.retention_ms),
                          std::to_string(kMostReplayed)},
                         [this, peer, room = j.room, epoch = epoch_](const redisReply* reply) {
                           joined(peer, room, epoch, reply);
                         }});
  net::post(ioc_, [this] { send_joins(); });
}

bool RedisBroker::packet(Peer& p, PacketRecord& k, const Body& frame, std::int64_t) {
  if (!is_member(p, k.room)) return false;
  outbox_.push_back(Outgoing{member_of(p), k.room, std::to_string(k.seq), std::to_string(k.payload.size()),
                             k.payload_empty, frame, k.payload});
  if (!flush_posted_) {
    flush_posted_ = true;
    net::post(ioc_, [this] { flush_packets(); });
  }
  return true;
}

// Joins go to Redis a few at a time: a join of a full room is milliseconds
// of Redis's time, and a node's heartbeat and packets must not queue behind
// hundreds of them, however fast sockets join.
void RedisBroker::send_joins() {
  auto sha = sha_.find("join");
  std::unique_lock<std::mutex> lock(mutex_);
  while (joins_out_ < kJoinCallsOut && !join_queue_.empty()) {
    QueuedJoin q = std::move(join_queue_.front());
    join_queue_.pop_front();
    std::vector<std::string_view> argv{"EVALSHA", sha == sha_.end() ? std::string_view() : sha->second, "0"};
    for (const auto& a : q.args) argv.push_back(a);
    auto answer = std::make_shared<RedisLink::Reply>(std::move(q.done));
    auto done = [this, answer](const redisReply* r) {
      (*answer)(r);
      {
        std::lock_guard<std::mutex> relock(mutex_);
        --joins_out_;
      }
      send_joins();
    };
    ++joins_out_;
    if (sha == sha_.end() || !command(argv, done)) {
      --joins_out_;
      // Redis is gone: the sockets are being closed, and the answer says so.
      lock.unlock();
      (*answer)(nullptr);
      lock.lock();
    }
  }
}

// What the loops handed over since the last call goes to Redis in one
// script call; while calls are out, more gather for the next.
void RedisBroker::flush_packets() {
  std::vector<Outgoing> batch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    flush_posted_ = false;
    if (packets_out_ >= kPacketCallsOut || outbox_.empty()) return;
    std::size_t n = 0, bytes = 0;
    while (n < outbox_.size() && n < kBatchPackets && (n == 0 || bytes + outbox_[n].payload.size() <= kBatchBytes))
      bytes += outbox_[n++].payload.size();
    batch.assign(std::make_move_iterator(outbox_.begin()), std::make_move_iterator(outbox_.begin() + n));
    outbox_.erase(outbox_.begin(), outbox_.begin() + n);
    if (!outbox_.empty()) {
      flush_posted_ = true;
      net::post(ioc_, [this] { flush_packets(); });
    }
  }
  auto sha = sha_.find("packets");
  if (sha == sha_.end()) return;  // Redis is gone; the sockets are being closed
  const std::string bounds[] = {std::to_string(limits_.retention_ms), std::to_string(limits_.room_packets),
                                std::to_string(limits_.room_bytes), std::to_string(limits_.total_packets),
                                std::to_string(limits_.total_bytes)};
  std::vector<std::string_view> argv{"EVALSHA", sha->second, "0", node_};
  argv.reserve(4 + std::size(bounds) + 6 * batch.size());
  for (const auto& b : bounds) argv.push_back(b);
  for (const Outgoing& o : batch) {
    argv.push_back(o.member);
    argv.push_back(o.room);
    argv.push_back(o.seq);
    argv.push_back(o.payload_empty ? "1" : "0");
    argv.push_back(o.size);
    argv.push_back(o.payload);
  }
  const std::size_t n = batch.size();
  ++packets_out_;
  const bool sent = command(argv, [this, n](const redisReply* reply) {
    --packets_out_;
    if (reply && reply->type == REDIS_REPLY_ERROR) refused(str(reply), n);
    flush_packets();
  });
  if (!sent) --packets_out_;
}

// --- what Redis hands back ------------------------------------------------

// A packet Redis would not take (out of memory, a script error) is lost:
// counted with the dropped records, and logged without flooding the log.
void RedisBroker::refused(std::string_view why, std::size_t packets) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    unsent_.dropped += packets;
    refusals_.unlogged += packets;
    refusals_.why = why;
  }
  log_refusals();
}

// A join Redis would not store (out of memory) is dropped like a refused
// packet; a socket that Redis does not have as a member of the room is no
// member here either. Called with mutex_ held.
void RedisBroker::refused_join(Peer* p, LocalRoom* room, std::string_view why) {
  ++unsent_.dropped;
  ++refusals_.joins;
  refusals_.why = why;
  auto it = room->members.find(p);
  if (it->second.stored || it->second.pending > 0) return;
  room->members.erase(it);
  auto& rooms = local_->peer_rooms[p];
  rooms.erase(std::remove(rooms.begin(), rooms.end(), room), rooms.end());
  --local_->memberships;
  if (rooms.empty()) local_->peer_rooms.erase(p);
  local_->forget_if_empty(room);
}

// The refusals not yet logged, once the last line is old enough; also from
// the heartbeat, so the last of a run is not left unsaid.
void RedisBroker::log_refusals() {
  std::string line;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::int64_t now = wall_ms();
    if ((refusals_.unlogged == 0 && refusals_.joins == 0) || now - refusals_.logged_ms < kRefusedLogEvery) return;
    refusals_.logged_ms = now;
    const std::uint64_t n = std::exchange(refusals_.unlogged, 0), j = std::exchange(refusals_.joins, 0);
    const auto count = [](std::uint64_t k, const char* one, const char* many) {
      return k == 1 ? std::string("a ") + one : std::to_string(k) + " " + many;
    };
    line = "redis refused " + (n ? count(n, "packet", "packets") : "") + (n && j ? " and " : "") +
           (j ? count(j, "join", "joins") : "") + ": " + refusals_.why;
  }
  if (events_.trouble) events_.trouble(line);
}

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
    if (r && r->type == REDIS_REPLY_ERROR) refused_join(p, room, str(r));
    return;
  }
  m.stored = true;
  online_ = integer(element(r, 2));
  const std::string tail = replies::online_tail(online_);
  p->deliver(replies::joined(room->id_json, integer(element(r, 1)), tail));

  const std::string me = member_of(*p);
  const redisReply* held = element(r, 3);
  charge_replay(p->hub, held && held->type == REDIS_REPLY_ARRAY ? held->elements : 0);
  for (std::size_t i = 0; held && i < held->elements; ++i) {
    const redisReply* entry = held->element[i];
    const redisReply* f = element(entry, 1);
    m.replayed = stream_id(str(element(entry, 0)));
    if (entry_field(f, "f") == me) continue;
    Body payload = make_body(entry_field(f, "p"));
    p->deliver(replies::replay(room->id_json, entry_field(f, "q"), payload, *payload, entry_field(f, "e") == "1", tail));
  }
  if (m.pending > 0) return;
  for (auto& [id, frame] : m.waiting)
    if (id.empty() || stream_id(id) > m.replayed) p->deliver(frame);
  m.waiting.clear();
}

void RedisBroker::on_message(std::string_view text) {
  std::vector<std::string_view> f;
  if (!channel::split(text, f)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  channel::for_each_record(f, [this](std::span<const std::string_view> record) { deliver_record(record); });
}

void RedisBroker::deliver_record(std::span<const std::string_view> f) {
  const std::string_view id = f[2], sender = f[3];
  online_ = integer_of(f[6]);
  LocalRoom* room = local_->room(std::string(f[1]));
  if (!room) return;
  FramePtr frame = channel::frame_of(f, room->id_json, replies::online_tail(online_));
  if (!frame) return;
  std::uint64_t sender_id = 0;
  if (sender.starts_with(self_)) std::from_chars(sender.data() + self_.size(), sender.data() + sender.size(), sender_id);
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
    d = std::exchange(unsent_.dropped, 0);
    l = std::exchange(unsent_.limited, 0);
  }
  eval("stats", {std::to_string(limits_.retention_ms), std::to_string(d), std::to_string(l)},
       [this, d, l, done = std::move(done)](const redisReply* r) {
         if (!r || r->type != REDIS_REPLY_ARRAY || r->elements < 7) {
           std::lock_guard<std::mutex> lock(mutex_);
           unsent_.dropped += d, unsent_.limited += l;
           done("");
           return;
         }
         online_ = integer(r->element[0]);
         std::int64_t uptime_ms;
         {
           std::lock_guard<std::mutex> lock(mutex_);
           uptime_ms = clock_.now() - clock_.started();
         }
         done(replies::stats_json({integer(r->element[0]), integer(r->element[1]), integer(r->element[2]),
                                   uptime_ms / 1000, static_cast<double>(limits_.retention_ms) / 1000,
                                   integer(r->element[3]), integer(r->element[4]),
                                   integer(r->element[5]), integer(r->element[6])}));
       });
}

// Pollers share one text per version of the ledger: a request asks Redis
// only for the version, and reads the whole ledger when it changed. Requests
// that come while one is out wait for the next round, so none is answered
// with a ledger older than itself.
void RedisBroker::ledger(Answer done) {
  net::post(ioc_, [this, done = std::move(done)]() mutable {
    ledger_.next.push_back(std::move(done));
    if (!ledger_.asking) ask_ledger();
  });
}

void RedisBroker::ask_ledger() {
  ledger_.asking = true;
  auto round = std::make_shared<std::vector<Answer>>(std::exchange(ledger_.next, {}));
  auto finish = [this, round](const std::string& text) {
    ledger_.asking = false;
    for (auto& done : *round) done(text);
    if (!ledger_.next.empty()) ask_ledger();
  };
  const std::string retention = std::to_string(limits_.retention_ms);
  eval("ledger_changed", {retention}, [this, finish, retention](const redisReply* r) {
    if (!r || r->type != REDIS_REPLY_STRING) return finish("");
    if (ledger_.text && str(r) == ledger_.version) return finish(*ledger_.text);
    eval("ledger", {retention}, [this, finish](const redisReply* answer) {
      const redisReply* entries = element(answer, 1);
      if (!entries || entries->type != REDIS_REPLY_ARRAY) return finish("");
      ledger_.version = std::string(str(element(answer, 0)));
      ledger_.text = std::make_shared<const std::string>(replies::ledger_json(ledger_rows(entries)));
      finish(*ledger_.text);
    });
  });
}

std::vector<LedgerRow> RedisBroker::ledger_rows(const redisReply* entries) {
  std::vector<LedgerRow> rows;
  rows.reserve(entries->elements);
  for (std::size_t i = 0; i < entries->elements; ++i) {
    const redisReply* entry = entries->element[i];
    const redisReply* f = element(entry, 1);
    LedgerRow row{};
    const std::string tag = ledger_tag(entry_field(f, "r"));
    std::copy_n(tag.begin(), std::min(tag.size(), row.tag.size()), row.tag.begin());
    row.seq = integer_of(entry_field(f, "q"));
    row.bytes = integer_of(entry_field(f, "b"));
    row.at_ms = static_cast<std::int64_t>(stream_id(str(element(entry, 0))).first);
    rows.push_back(row);
  }
  return rows;
}

}  // namespace velocrin::relay
