#include "redis_broker.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <random>
#include <unordered_set>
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
// After a refusal of the scripts' load or the node's start.
constexpr auto kUpAgain = 500ms;
// Join calls a node keeps out at once.
constexpr int kJoinCallsOut = 4;
// A node whose heartbeat is this old is dead: its members leave their rooms.
constexpr std::int64_t kHeartbeatTtlMs = 5000;

std::int64_t wall_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}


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

// The hash tag of shard keys, "s<k>": on a sharded Redis each master takes
// the first k whose slot it serves.
std::string shard_tag(std::size_t k) { return "s" + std::to_string(k); }
// A shard's tags are tried up to this many k; 16,384 slots are covered long before.
constexpr std::size_t kMostTags = 1u << 20;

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

// A script: its flags (Redis reads them only from the first line), how it
// publishes, the common part, its body.
std::string script_text(std::string_view body, bool when_full, bool sharded) {
  return std::string(cluster_scripts::kFlags) + (when_full ? cluster_scripts::kOomFlag : "") + "\n" +
         (sharded ? cluster_scripts::kShardedPublish : cluster_scripts::kPlainPublish) + cluster_scripts::kCommon +
         std::string(body);
}

// The scripts, and whether each runs when Redis is full.
struct Script {
  const char* name;
  const char* body;
  bool when_full;
};
constexpr Script kScripts[] = {
    {"join", cluster_scripts::kJoin, false},          {"packets", cluster_scripts::kPackets, false},
    {"count", cluster_scripts::kCount, true},         {"beat", cluster_scripts::kBeat, true},
    {"start", cluster_scripts::kStart, true},         {"stats", cluster_scripts::kStats, true},
    {"ledger", cluster_scripts::kLedger, false},      {"ledger_changed", cluster_scripts::kLedgerChanged, false},
};

// Packet ids "<ms>-<n>" have n below this (the scripts' SEQ).
constexpr std::uint64_t kIdsPerMs = 2048;

// A shard's part of a bound in all: each holds at most its share, and
// every shard may hold something when the bound allows anything.
std::uint64_t share(std::uint64_t bound, std::size_t shards) {
  return bound == 0 ? 0 : std::max<std::uint64_t>(1, bound / shards);
}

// The slot of every key of a room ("vr:{r<room>}:..."), as Redis computes it.
std::uint16_t room_slot(const std::string& room) { return key_slot("{r" + room + "}"); }

// Memberships one node may hold in Redis, per connection it may have.
constexpr std::size_t kMembershipsPerConnection = 8;

}  // namespace

struct RedisBroker::LocalRoom {
  std::string id, id_json;
  std::uint16_t slot = 0;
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
      up_timer_(ioc_),
      local_(std::make_unique<Local>()),
      clock_(now_ms ? std::move(now_ms) : RunningClock::Source(wall_ms)) {
  endpoint_ = std::move(endpoint);
  shard_of_slot_.assign(kSlots, 0);
  commands_ = std::make_unique<RedisLink>(
      ioc_, endpoint_, RedisLink::Events{[this] { on_link_up(); }, [this](const std::string& w) { on_link_down(w); }});
  subscribers_.push_back({"", "vr:ch:" + node_, subscriber(endpoint_, RedisSubscriber::Mode::plain, "vr:ch:" + node_)});
}

std::unique_ptr<RedisSubscriber> RedisBroker::subscriber(const RedisEndpoint& at, RedisSubscriber::Mode mode,
                                                         const std::string& channel) {
  RedisSubscriber::Events events;
  events.up = [this] {
    resubscribe_after_ = kFirstResubscribe;
    on_link_up();
  };
  events.message = [this](std::string_view, std::string_view m) { on_message(m); };
  events.down = [this](const std::string& w) { on_subscriber_down(w); };
  // The slot of a shard's channel moved: that subscriber goes, the map is
  // read anew, and the channels follow the shards.
  auto moved = [this](const std::string& ch) {
    net::post(ioc_, [this, ch] {
      for (auto& s : subscribers_)
        if (s.channel == ch) s.channel.clear();
      reroute([] {});
    });
  };
  events.dropped = moved;
  events.moved = [moved](const std::string& ch, const Redirect&) { moved(ch); };
  const std::size_t most = std::max(limits_.max_frame, kBatchBytes) + kBatchPackets * kRecordFieldsBytes;
  auto s = std::make_unique<RedisSubscriber>(ioc_, at, mode, most, std::move(events));
  s->subscribe({channel});
  return s;
}

void RedisBroker::on_subscriber_down(const std::string& why) {
  if (resubscribe_after_ == kFirstResubscribe) on_link_down(why);
  resubscribe_timer_.expires_after(resubscribe_after_);
  resubscribe_after_ = std::min(resubscribe_after_ * 2, std::chrono::milliseconds(kLastResubscribe));
  resubscribe_timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec || !work_.owns_work()) return;  // not once stop() has begun
    for (auto& s : subscribers_)
      if (!s.sub->connected()) s.sub->start();
  });
}

// On a sharded Redis, one subscriber per master on the channel of its shard
// (a master delivers SPUBLISH only of channels in its own slots). Those of
// shards that are gone or moved are replaced; false while a new one is not
// up yet.
bool RedisBroker::subscribed_to_shards() {
  if (!cluster_) return subscribers_.front().sub->up();
  std::vector<Subscribed> now;
  bool changed = subscribers_.size() != shards_.size();
  for (std::size_t i = 0; i < shards_.size(); ++i) {
    const Shard& sh = shards_[i];
    const std::string channel = sh.prefix + "ch:" + node_;
    auto old = std::find_if(subscribers_.begin(), subscribers_.end(),
                            [&](const Subscribed& s) { return s.sub && s.master == sh.master && s.channel == channel; });
    if (old != subscribers_.end()) {
      now.push_back(std::move(*old));
      continue;
    }
    changed = true;
    now.push_back({sh.master, channel, subscriber(cluster_->endpoint_of(sh.master), RedisSubscriber::Mode::sharded, channel)});
    now.back().sub->start();
  }
  for (auto& s : subscribers_) {
    if (!s.sub) continue;
    // Freed from the loop, never inside one of its own events.
    std::shared_ptr<RedisSubscriber> gone(std::move(s.sub));
    net::post(ioc_, [gone] { gone->stop(); });
  }
  subscribers_ = std::move(now);
  if (changed) return false;
  for (auto& s : subscribers_)
    if (!s.sub->up()) return false;
  return true;
}

RedisBroker::~RedisBroker() { stop(); }

void RedisBroker::start() {
  net::post(ioc_, [this] {
    commands_->start();
    subscribers_.front().sub->start();
    beat();
  });
  thread_ = std::thread([this] { ioc_.run(); });
}

void RedisBroker::stop() {
  if (!thread_.joinable()) return;
  net::post(ioc_, [this] {
    beat_timer_.cancel();
    up_timer_.cancel();
    resubscribe_timer_.cancel();
    commands_->stop();
    for (auto& s : subscribers_) s.sub->stop();
    if (cluster_) cluster_->stop();
    work_.reset();
  });
  thread_.join();
}

std::string RedisBroker::member_of(const Peer& p) const { return self_ + std::to_string(p.state.id); }

void RedisBroker::eval(std::size_t shard, const char* which, std::vector<std::string> args, RedisLink::Reply done) {
  net::post(ioc_, [this, shard, which, args = std::move(args), done = std::move(done)]() mutable {
    auto owned = std::make_shared<const std::vector<std::string>>(std::move(args));
    auto argv = std::make_shared<const std::vector<std::string_view>>(owned->begin(), owned->end());
    if (!run(shard, which, argv, [owned, done](const redisReply* r) { done(r); })) done(nullptr);
  });
}

bool RedisBroker::command(std::size_t shard, const std::vector<std::string_view>& argv, RedisLink::Reply done) {
  if (shard >= shards_.size()) return false;
  return cluster_ ? cluster_->command(shards_[shard].slot, argv, std::move(done))
                  : commands_->command(argv, std::move(done));
}

// EVALSHA of a script on a shard, its prefix first and its counts' key the
// one key named. A master that took a slot over may never have loaded the
// scripts: it answers NOSCRIPT, and gets the call again as EVAL of the whole
// text, which loads it there. Sent on the same link, that keeps the calls'
// order: a later call either met the same NOSCRIPT or runs after the EVAL.
// `args` must stay valid until `done` is called.
bool RedisBroker::run(std::size_t shard, const char* which, Args args, RedisLink::Reply done, bool whole) {
  auto sha = sha_.find(which);
  if (sha == sha_.end() || shard >= shards_.size()) return false;
  std::vector<std::string_view> argv{whole ? "EVAL" : "EVALSHA", whole ? texts_.at(which) : sha->second, "1",
                                     shards_[shard].key, shards_[shard].prefix};
  argv.insert(argv.end(), args->begin(), args->end());
  return command(shard, argv, [this, shard, which, args, done, whole](const redisReply* r) {
    if (whole || !r || r->type != REDIS_REPLY_ERROR || !str(r).starts_with("NOSCRIPT")) return done(r);
    if (!run(shard, which, args, done, true)) done(nullptr);
  });
}

void RedisBroker::load(std::size_t shard, const char* which, std::function<void(const redisReply*)> done) {
  if (!command(shard, {"SCRIPT", "LOAD", texts_.at(which)}, std::move(done))) done(nullptr);
}

// What is asked of every shard: `each` reads each shard's answer (nullptr
// where one failed) and says whether it was one; `done` learns whether all were.
void RedisBroker::on_each_shard(const char* which, const std::function<std::vector<std::string>(std::size_t)>& args,
                                std::function<bool(std::size_t, const redisReply*)> each,
                                std::function<void(bool)> done) {
  struct Round {
    std::size_t left;
    bool ok = true;
    std::function<bool(std::size_t, const redisReply*)> each;
    std::function<void(bool)> done;
  };
  const std::size_t n = std::max<std::size_t>(1, shards_.size());
  auto round = std::make_shared<Round>(Round{n, true, std::move(each), std::move(done)});
  for (std::size_t i = 0; i < n; ++i) {
    eval(i, which, args(i), [round, i](const redisReply* r) {
      if (!round->each(i, r)) round->ok = false;
      if (--round->left == 0) round->done(round->ok);
    });
  }
}

// The shards of the slot map now: one for a single Redis, one per master of
// a sharded one. Called on the broker's thread when the map is known anew.
void RedisBroker::make_shards() {
  std::vector<Shard> made;
  std::vector<std::uint8_t> of_slot(kSlots, 0);
  if (!cluster_) {
    made.push_back({});
    made.back().prefix = "vr:{" + shard_tag(0) + "}:";
  } else {
    const std::vector<std::string> masters = cluster_->masters();
    for (std::size_t m = 0; m < masters.size(); ++m) {
      made.push_back({});
      for (std::size_t k = 0; k < kMostTags; ++k) {
        const std::string tag = shard_tag(k);
        if (cluster_->master_of(key_slot("{" + tag + "}")) != masters[m]) continue;
        made.back().prefix = "vr:{" + tag + "}:";
        made.back().master = masters[m];
        break;
      }
    }
    for (std::size_t slot = 0; slot < kSlots; ++slot)
      for (std::size_t m = 0; m < masters.size(); ++m)
        if (cluster_->master_of(static_cast<std::uint16_t>(slot)) == masters[m]) of_slot[slot] = static_cast<std::uint8_t>(m);
  }
  for (Shard& sh : made) {
    sh.key = sh.prefix + "shard";
    sh.slot = key_slot(sh.key);
  }
  // What waits for a call goes to the shard its room has now, in its order.
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Outgoing> waiting;
  for (Shard& sh : shards_)
    waiting.insert(waiting.end(), std::make_move_iterator(sh.outbox.begin()), std::make_move_iterator(sh.outbox.end()));
  shards_ = std::move(made);
  shard_of_slot_ = std::move(of_slot);
  ++shards_made_;
  for (Outgoing& o : waiting) queue_packet(std::move(o), false);
}

// A call found a room on another master than the map said: the map is read
// anew and the shards made again before `then` sends it once more.
void RedisBroker::reroute(std::function<void()> then) {
  if (!cluster_) return then();
  cluster_->reload([this, then = std::move(then)] {
    make_shards();
    subscribed_to_shards();
    then();
  });
}

std::size_t RedisBroker::shard_of(const std::string& room) const { return cluster_ ? shard_of_slot_[room_slot(room)] : 0; }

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
// the cluster's links take over, and a subscriber per master once the map
// is known.
void RedisBroker::become_cluster() {
  std::shared_ptr<RedisSubscriber> seed(std::move(subscribers_.front().sub));
  subscribers_.clear();
  net::post(ioc_, [this, seed] {
    seed->stop();
    commands_->stop();
  });
  cluster_ = std::make_unique<RedisCluster>(
      ioc_, endpoint_, RedisLink::Events{[this] { on_link_up(); }, [this](const std::string& w) { on_link_down(w); }});
  cluster_->start();
}

void RedisBroker::on_link_up() {
  if (!probed_) {
    if (commands_->up()) probe();
    return;
  }
  if (!(cluster_ ? cluster_->up() : commands_->up())) return;
  make_shards();
  if (!subscribed_to_shards()) return;  // on again when they are up
  for (const Script& s : kScripts) texts_[s.name] = script_text(s.body, s.when_full, cluster_ != nullptr);
  auto left = std::make_shared<std::size_t>(std::size(kScripts) * shards_.size());
  for (std::size_t i = 0; i < shards_.size(); ++i)
    for (const Script& script : kScripts) {
      const char* name = script.name;
      load(i, name, [this, name, left](const redisReply* r) {
        if (!r) return;  // the link went; it reloads on its next up
        if (r->type != REDIS_REPLY_STRING) return up_later();
        sha_[name] = std::string(str(r));
        if (--*left == 0) register_node();
      });
    }
}

// A master that is back may refuse for a while (the cluster is not whole
// again yet): the node tries again, until it serves or loses Redis anew.
void RedisBroker::up_later() {
  up_timer_.expires_after(kUpAgain);
  up_timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec && !healthy_) on_link_up();
  });
}

void RedisBroker::register_node() {
  std::size_t connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connections = local_->connections;
  }
  auto on = std::make_shared<std::uint64_t>(0);
  on_each_shard(
      "start", [&](std::size_t) { return std::vector<std::string>{node_, std::to_string(kHeartbeatTtlMs), std::to_string(connections)}; },
      [on](std::size_t i, const redisReply* r) {
        if (!r || r->type != REDIS_REPLY_INTEGER) return false;
        if (i == 0) *on = integer(r);
        return true;
      },
      [this, on](bool ok) {
        if (!ok) return up_later();
        online_ = *on;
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
    for (Shard& sh : shards_) sh.outbox.clear();  // their senders are being closed
    join_queue_.clear();
    for (auto& entry : local_->rooms)
      for (auto& [peer, m] : entry.second->members) m.pending = 0, m.waiting.clear();
  }
  if (events_.trouble) events_.trouble("redis: " + why);
  if (was && events_.unavailable) events_.unavailable();
}

// The counters this node gathered go to the first shard; every shard hears
// that the node lives and tells of the nodes that died.
void RedisBroker::beat() {
  if (registered_) {
    std::uint64_t d, l;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      d = std::exchange(unsent_.dropped, 0);
      l = std::exchange(unsent_.limited, 0);
    }
    for (std::size_t i = 0; i < subscribers_.size() && (cluster_ || i == 0); ++i)
      command(i, {cluster_ ? "SPUBLISH" : "PUBLISH", subscribers_[i].channel, "1:H"}, [](const redisReply*) {});
    auto on = std::make_shared<std::uint64_t>(0);
    on_each_shard(
        "beat",
        [&](std::size_t i) {
          return std::vector<std::string>{node_, std::to_string(kHeartbeatTtlMs), i ? "0" : std::to_string(d),
                                          i ? "0" : std::to_string(l)};
        },
        [on](std::size_t i, const redisReply* r) {
          if (i == 0 && r && r->type == REDIS_REPLY_INTEGER) *on = integer(r);
          return i != 0 || (r && r->type == REDIS_REPLY_INTEGER);
        },
        [this, on, d, l](bool ok) {
          if (ok) {
            online_ = *on;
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
  if (p.state.connected) return counted(online_);
  start_peer(p.state, local_->next_id++, limits_, clock_.now());
  local_->by_id[p.state.id] = &p;
  ++local_->connections;
  ++online_;
  // Counted on every shard before the handshake's answer leaves, so a
  // record from any node after it already counts this connection.
  auto on = std::make_shared<std::uint64_t>(0);
  on_each_shard(
      "count", [&](std::size_t) { return std::vector<std::string>{node_, "1", ""}; },
      [on](std::size_t i, const redisReply* r) {
        if (i == 0 && r && r->type == REDIS_REPLY_INTEGER) *on = integer(r);
        return true;
      },
      [this, on, counted = std::move(counted)](bool) {
        if (*on) online_ = *on;
        counted(online_);
      });
}

std::size_t RedisBroker::disconnect(Peer& p) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!p.state.connected) return online_;
  p.state.connected = false;
  --local_->connections;
  local_->by_id.erase(p.state.id);
  // Each shard counts the connection gone and hears of the rooms it serves.
  std::vector<std::vector<std::string>> args(std::max<std::size_t>(1, shards_.size()),
                                             std::vector<std::string>{node_, "-1", member_of(p)});
  if (auto it = local_->peer_rooms.find(&p); it != local_->peer_rooms.end()) {
    for (LocalRoom* r : it->second) {
      args[cluster_ ? shard_of_slot_[r->slot] : 0].push_back(r->id);
      r->members.erase(&p);
      local_->forget_if_empty(r);
    }
    local_->memberships -= it->second.size();
    local_->peer_rooms.erase(it);
  }
  if (online_ > 0) --online_;
  auto on = std::make_shared<std::uint64_t>(0);
  on_each_shard(
      "count", [&](std::size_t i) { return std::move(args[i]); },
      [on](std::size_t i, const redisReply* r) {
        if (i == 0 && r && r->type == REDIS_REPLY_INTEGER) *on = integer(r);
        return true;
      },
      [this, on](bool ok) {
        if (ok && *on) online_ = *on;
      });
  return online_;
}

bool RedisBroker::take_control_token(Peer& p) {
  std::lock_guard<std::mutex> lock(mutex_);
  return take_token(p.state, limits_, clock_.now());
}

Verdict RedisBroker::receive_binary(Peer& p) {
  std::lock_guard<std::mutex> lock(mutex_);
  return handle_binary(*this, limits_, unsent_, p, clock_.now());
}

void RedisBroker::receive(std::vector<Received>& batch) {
  for (Received& r : batch) {
    if (!r.from->state.connected) continue;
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
bool RedisBroker::memberships_full() {
  return local_->memberships >= limits_.max_connections * kMembershipsPerConnection;
}

std::size_t RedisBroker::rooms_of(Peer& p) {
  auto it = local_->peer_rooms.find(&p);
  return it == local_->peer_rooms.end() ? 0 : it->second.size();
}

void RedisBroker::join(Peer& p, JoinRecord& j) {
  LocalRoom* r = local_->room(j.room);
  if (!r) {
    auto fresh = std::make_unique<LocalRoom>();
    fresh->id = j.room;
    fresh->slot = room_slot(j.room);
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
  join_queue_.push_back({r->slot, {node_, member_of(p), j.room, j.nick, std::to_string(limits_.retention_ms),
                          std::to_string(kMostReplayed)},
                         [this, peer, room = j.room, epoch = epoch_](const redisReply* reply) {
                           joined(peer, room, epoch, reply);
                         }});
  net::post(ioc_, [this] { send_joins(); });
}

bool RedisBroker::packet(Peer& p, PacketRecord& k, const Body& frame, std::int64_t) {
  LocalRoom* r = local_->room(k.room);
  if (!r || !r->members.count(&p)) return false;
  Outgoing o{k.room, {}, {}, {}, frame, k.payload, r->slot};
  const std::string member = member_of(p), seq = std::to_string(k.seq), size = std::to_string(k.payload.size());
  o.entry = " " + size + " " + seq + " " + k.room;
  o.meta = (k.payload_empty ? "1" : "0") + seq + " " + member;
  const auto field = [&o](std::string_view s) { o.head.append(std::to_string(s.size())).append(":").append(s); };
  field(o.room), field(member), field(seq);
  o.head.append("1:0").append(size).append(":");
  queue_packet(std::move(o), false);
  return true;
}

// Called with mutex_ held.
void RedisBroker::queue_packet(Outgoing o, bool front) {
  if (shards_.empty()) return;  // Redis is gone; the sockets are being closed
  const std::size_t i = cluster_ ? shard_of_slot_[o.slot] : 0;
  Shard& sh = shards_[i];
  if (front)
    sh.outbox.insert(sh.outbox.begin(), std::move(o));
  else
    sh.outbox.push_back(std::move(o));
  if (!sh.flush_posted) {
    sh.flush_posted = true;
    net::post(ioc_, [this, i] { flush_packets(i); });
  }
}

// Joins go to Redis a few at a time: a join of a full room is milliseconds
// of Redis's time, and a node's heartbeat and packets must not queue behind
// hundreds of them, however fast sockets join.
void RedisBroker::send_joins() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (joins_out_ < kJoinCallsOut && !join_queue_.empty()) {
    QueuedJoin q = std::move(join_queue_.front());
    join_queue_.pop_front();
    const std::size_t shard = cluster_ ? shard_of_slot_[q.slot] : 0;
    auto owned = std::make_shared<const std::vector<std::string>>(std::move(q.args));
    auto argv = std::make_shared<const std::vector<std::string_view>>(owned->begin(), owned->end());
    auto answer = std::make_shared<RedisLink::Reply>(std::move(q.done));
    auto done = [this, answer, owned, slot = q.slot, again = q.rerouted](const redisReply* r) {
      {
        std::lock_guard<std::mutex> relock(mutex_);
        --joins_out_;
      }
      // The room is on another master now: the join goes there, once.
      if (!again && r && r->type == REDIS_REPLY_ERROR && str(r).starts_with("VRMOVED")) {
        reroute([this, answer, owned, slot] {
          {
            std::lock_guard<std::mutex> relock(mutex_);
            join_queue_.push_front({slot, *owned, [answer](const redisReply* reply) { (*answer)(reply); }, true});
          }
          send_joins();
        });
        return;
      }
      (*answer)(r);
      send_joins();
    };
    ++joins_out_;
    lock.unlock();
    const bool sent = run(shard, "join", argv, done);
    lock.lock();
    if (!sent) {
      --joins_out_;
      // Redis is gone: the sockets are being closed, and the answer says so.
      lock.unlock();
      (*answer)(nullptr);
      lock.lock();
    }
  }
}

// What the loops handed over for a shard since its last call goes to Redis
// in one script call; while calls are out, more gather for the next.
void RedisBroker::flush_packets(std::size_t shard) {
  auto batch = std::make_shared<std::vector<Outgoing>>();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shard >= shards_.size()) return;
    Shard& sh = shards_[shard];
    sh.flush_posted = false;
    if (sh.packets_out >= kPacketCallsOut || sh.outbox.empty()) return;
    std::size_t n = 0, bytes = 0;
    while (n < sh.outbox.size() && n < kBatchPackets && (n == 0 || bytes + sh.outbox[n].payload.size() <= kBatchBytes))
      bytes += sh.outbox[n++].payload.size();
    batch->assign(std::make_move_iterator(sh.outbox.begin()), std::make_move_iterator(sh.outbox.begin() + n));
    sh.outbox.erase(sh.outbox.begin(), sh.outbox.begin() + n);
    if (!sh.outbox.empty()) {
      sh.flush_posted = true;
      net::post(ioc_, [this, shard] { flush_packets(shard); });
    }
    ++sh.packets_out;
  }
  auto bounds = std::make_shared<const std::array<std::string, 5>>(std::array<std::string, 5>{
      std::to_string(limits_.retention_ms), std::to_string(limits_.room_packets), std::to_string(limits_.room_bytes),
      std::to_string(share(limits_.total_packets, shards_.size())), std::to_string(share(limits_.total_bytes, shards_.size()))});
  auto argv = std::make_shared<std::vector<std::string_view>>();
  argv->reserve(1 + bounds->size() + 5 * batch->size());
  argv->push_back(node_);
  for (const auto& b : *bounds) argv->push_back(b);
  for (const Outgoing& o : *batch) {
    argv->push_back(o.room);
    argv->push_back(o.entry);
    argv->push_back(o.meta);
    argv->push_back(o.head);
    argv->push_back(o.payload);
  }
  const std::uint64_t made = shards_made_;
  const bool sent = run(shard, "packets", argv, [this, shard, made, batch, bounds](const redisReply* reply) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (made == shards_made_) --shards_[shard].packets_out;
    }
    if (reply && reply->type == REDIS_REPLY_ERROR) refused(str(reply), batch->size());
    // Packets of rooms another master serves now go there, once.
    std::vector<Outgoing> away;
    const redisReply* numbers = element(reply, 1);
    for (std::size_t i = 0; numbers && i < numbers->elements; ++i) {
      const std::size_t k = integer(numbers->element[i]);
      if (k >= 1 && k <= batch->size()) away.push_back(std::move((*batch)[k - 1]));
    }
    std::erase_if(away, [this](const Outgoing& o) {
      if (!o.rerouted) return false;
      refused("a room moved twice", 1);
      return true;
    });
    if (!away.empty())
      reroute([this, away = std::move(away)]() mutable {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = away.rbegin(); it != away.rend(); ++it) {
          it->rerouted = true;
          queue_packet(std::move(*it), true);
        }
      });
    flush_packets(shard);
  });
  if (!sent) {
    std::lock_guard<std::mutex> lock(mutex_);
    --shards_[shard].packets_out;
  }
}

// --- what Redis hands back ------------------------------------------------

// A packet Redis would not take (out of memory, a script error) is lost:
// counted with the dropped records, and logged without flooding the log.
void RedisBroker::refused(std::string_view why, std::size_t packets) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    unsent_.dropped += packets;
  }
  if (!events_.refused) return;
  const std::string line = "redis refused a packet: " + std::string(why);
  for (std::size_t i = 0; i < packets; ++i) events_.refused("redis refused a packet", line);
}

// A join Redis would not store (out of memory) is dropped like a refused
// packet; a socket that Redis does not have as a member of the room is no
// member here either. Called with mutex_ held.
void RedisBroker::refused_join(Peer* p, LocalRoom* room, std::string_view why) {
  ++unsent_.dropped;
  if (events_.refused) events_.refused("redis refused a join", "redis refused a join: " + std::string(why));
  auto it = room->members.find(p);
  if (it->second.stored || it->second.pending > 0) return;
  room->members.erase(it);
  auto& rooms = local_->peer_rooms[p];
  rooms.erase(std::remove(rooms.begin(), rooms.end(), room), rooms.end());
  --local_->memberships;
  if (rooms.empty()) local_->peer_rooms.erase(p);
  local_->forget_if_empty(room);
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
  const auto tail = replies::online_tail(online_);
  p->deliver(replies::joined(room->id_json, integer(element(r, 1)), tail));

  const std::string me = member_of(*p);
  const redisReply* held = element(r, 3);
  charge_replay(p->state, held && held->type == REDIS_REPLY_ARRAY ? held->elements : 0);
  for (std::size_t i = 0; held && i < held->elements; ++i) {
    const redisReply* entry = held->element[i];
    const redisReply* f = element(entry, 1);
    m.replayed = stream_id(str(element(entry, 0)));
    // "<empty 0/1><seq> <sender>"
    const std::string_view meta = entry_field(f, "m");
    const auto space = meta.find(' ');
    if (meta.empty() || space == std::string_view::npos || meta.substr(space + 1) == me) continue;
    Body payload = make_body(entry_field(f, "p"));
    p->deliver(replies::replay(room->id_json, meta.substr(1, space - 1), payload, *payload, meta[0] == '1', tail));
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
  const std::string_view id = f[channel::kId], sender = f[channel::kSender];
  online_ = integer_of(f[channel::kOnline]);
  LocalRoom* room = local_->room(std::string(f[channel::kRoom]));
  if (!room) return;
  FramePtr frame = channel::frame_of(f, room->id_json, replies::online_tail(online_));
  if (!frame) return;
  std::uint64_t sender_id = 0;
  if (sender.starts_with(self_)) std::from_chars(sender.data() + self_.size(), sender.data() + sender.size(), sender_id);
  for (auto& [peer, m] : room->members) {
    if (sender_id != 0 && peer->state.id == sender_id) continue;  // never one's own packet or join
    if (m.pending > 0)
      m.waiting.emplace_back(std::string(id), frame);
    else if (id.empty() || stream_id(id) > m.replayed)
      peer->deliver(frame);
  }
}

// --- HTTP answers ----------------------------------------------------------

// Each shard's figures, summed; online as the first shard counts it.
void RedisBroker::stats(Answer done) {
  std::uint64_t d, l;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    d = std::exchange(unsent_.dropped, 0);
    l = std::exchange(unsent_.limited, 0);
  }
  net::post(ioc_, [this, d, l, done = std::move(done)] {
    auto sum = std::make_shared<std::array<std::uint64_t, 7>>();
    const std::string retention = std::to_string(limits_.retention_ms);
    on_each_shard(
        "stats",
        [&](std::size_t i) {
          return std::vector<std::string>{retention, i ? "0" : std::to_string(d), i ? "0" : std::to_string(l)};
        },
        [sum](std::size_t i, const redisReply* r) {
          if (!r || r->type != REDIS_REPLY_ARRAY || r->elements < 7) return false;
          if (i == 0) (*sum)[0] = integer(r->element[0]);
          for (std::size_t k = 1; k < 7; ++k) (*sum)[k] += integer(r->element[k]);
          return true;
        },
        [this, d, l, sum, done](bool ok) {
          if (!ok) {
            std::lock_guard<std::mutex> lock(mutex_);
            unsent_.dropped += d, unsent_.limited += l;
            done("");
            return;
          }
          const auto& s = *sum;
          online_ = s[0];
          std::int64_t uptime_ms;
          {
            std::lock_guard<std::mutex> lock(mutex_);
            uptime_ms = clock_.now() - clock_.started();
          }
          done(replies::stats_json({s[0], s[1], s[2], uptime_ms / 1000, static_cast<double>(limits_.retention_ms) / 1000,
                                    s[3], s[4], s[5], s[6]}));
        });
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

// Every shard's version, and when one changed, every shard's order merged
// newest first (ids of different masters are ordered by their clocks).
void RedisBroker::ask_ledger() {
  ledger_.asking = true;
  auto round = std::make_shared<std::vector<Answer>>(std::exchange(ledger_.next, {}));
  auto finish = [this, round](const std::string& text) {
    ledger_.asking = false;
    for (auto& done : *round) done(text);
    if (!ledger_.next.empty()) ask_ledger();
  };
  const std::string retention = std::to_string(limits_.retention_ms);
  auto args = [retention](std::size_t) { return std::vector<std::string>{retention}; };
  auto version = std::make_shared<std::vector<std::string>>(std::max<std::size_t>(1, shards_.size()));
  on_each_shard(
      "ledger_changed", args,
      [version](std::size_t i, const redisReply* r) {
        if (!r || r->type != REDIS_REPLY_STRING) return false;
        (*version)[i] = std::string(str(r));
        return true;
      },
      [this, finish, args, version](bool ok) {
        if (!ok) return finish("");
        std::string v;
        for (const auto& part : *version) v += part + "|";
        if (ledger_.text && v == ledger_.version) return finish(*ledger_.text);
        auto rows = std::make_shared<std::vector<std::pair<std::uint64_t, LedgerRow>>>();
        auto versions = std::make_shared<std::vector<std::string>>(version->size());
        on_each_shard(
            "ledger", args,
            [rows, versions](std::size_t i, const redisReply* r) {
              if (!r || r->type != REDIS_REPLY_ARRAY || r->elements < 3) return false;
              (*versions)[i] = std::string(str(element(r, 0)));
              ledger_rows(r, *rows);
              return true;
            },
            [this, finish, rows, versions](bool all) {
              if (!all) return finish("");
              std::stable_sort(rows->begin(), rows->end(), [](const auto& a, const auto& b) { return a.first > b.first; });
              std::vector<LedgerRow> out;
              out.reserve(rows->size());
              for (const auto& r : *rows) out.push_back(r.second);
              ledger_.version.clear();
              for (const auto& part : *versions) ledger_.version += part + "|";
              ledger_.text = std::make_shared<const std::string>(replies::ledger_json(out));
              finish(*ledger_.text);
            });
      });
}

// A shard's answer: {version, its order oldest first as "<id> <bytes> <seq>
// <room>", the ids in it a room's bound dropped}; the rows held, each with
// a key that orders them by id.
void RedisBroker::ledger_rows(const redisReply* answer, std::vector<std::pair<std::uint64_t, LedgerRow>>& rows) {
  const redisReply* order = element(answer, 1);
  const redisReply* gone = element(answer, 2);
  std::unordered_set<std::string_view> dropped;
  for (std::size_t i = 0; gone && i < gone->elements; ++i) dropped.insert(str(gone->element[i]));
  for (std::size_t i = 0; order && i < order->elements; ++i) {
    std::string_view e = str(order->element[i]), parts[3];
    for (auto& part : parts) {
      const auto space = e.find(' ');
      if (space == std::string_view::npos) break;
      part = e.substr(0, space);
      e.remove_prefix(space + 1);
    }
    if (parts[2].empty() || dropped.count(parts[0])) continue;
    LedgerRow row{};
    const std::string tag = ledger_tag(e);
    std::copy_n(tag.begin(), std::min(tag.size(), row.tag.size()), row.tag.begin());
    row.seq = integer_of(parts[2]);
    row.bytes = integer_of(parts[1]);
    const auto [ms, n] = stream_id(parts[0]);
    row.at_ms = static_cast<std::int64_t>(ms);
    rows.emplace_back(ms * kIdsPerMs + n, row);
  }
}

}  // namespace velocrin::relay
