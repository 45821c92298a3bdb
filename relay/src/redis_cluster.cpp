/*
 * Routes commands by slot through owner_, which names the master of a slot, and links_, which
 * holds a connection per server name. The seed link coming up triggers refresh(), whose reply goes
 * to apply(); that rewrites owner_, retires and opens links, and lets check_up() decide whether
 * the whole is up. A lost link schedules another refresh. Reply and timer handlers that use
 * members hold a copy of alive_ and look at it first, since they can run after the object is gone.
 */
#include "redis_cluster.h"

#include <charconv>
#include <set>
#include <utility>

#include <boost/asio/post.hpp>
#include <hiredis/hiredis.h>

namespace velocrin::relay {

namespace net = boost::asio;
using namespace std::chrono_literals;

namespace {

// A command that keeps being redirected meets a map in flux: it fails.
constexpr int kMaxHops = 5;
constexpr auto kRefreshEvery = 1000ms;

}  // namespace

RedisCluster::RedisCluster(net::io_context& ioc, RedisEndpoint seed, RedisLink::Events events)
    : ioc_(ioc), seed_endpoint_(std::move(seed)), events_(std::move(events)), refresh_timer_(ioc) {
  // The seed link serves for reading the map: command() looks in links_ alone, so losing the seed
  // raises no down event.
  seed_ = std::make_unique<RedisLink>(ioc_, seed_endpoint_, RedisLink::Events{[this] { refresh(); }, {}});
}

RedisCluster::~RedisCluster() {
  *alive_ = false;
  stop();
}

void RedisCluster::start() {
  stopped_ = false;
  seed_->start();
}

void RedisCluster::stop() {
  // Set first: stopping a link answers its pending commands with nullptr, and what those answers
  // call must find the cluster stopped and schedule nothing.
  stopped_ = true;
  refresh_timer_.cancel();
  seed_->stop();
  for (auto& [name, l] : links_) l->stop();
  up_ = false;
}

RedisEndpoint RedisCluster::endpoint_of(const std::string& master) const {
  RedisEndpoint e = seed_endpoint_;
  auto colon = master.rfind(':');
  // RedisLink::open() prefers a socket path to a host, so the seed's must go. The split is at the
  // last colon: "a:b:7001" gives host "a:b", port 7001.
  e.unix_path.clear();
  e.host = master.substr(0, colon);
  std::from_chars(master.data() + colon + 1, master.data() + master.size(), e.port);
  return e;
}

// Asks any server that answers for the map.
void RedisCluster::refresh() {
  if (stopped_ || refreshing_) return;
  RedisLink* ask = seed_->up() ? seed_.get() : nullptr;
  for (auto& [name, l] : links_)
    if (!ask && l->up()) ask = l.get();
  if (!ask) return schedule_refresh();
  refreshing_ = true;
  const bool sent = ask->command({"CLUSTER", "SLOTS"}, [this, alive = alive_](const redisReply* r) {
    if (!*alive) return;
    refreshing_ = false;
    if (auto ranges = parse_cluster_slots(r)) apply(*ranges);
    if (!up_) schedule_refresh();
    // The list is emptied before the calls, so a waiter that calls reload() again joins a new
    // list, not the one being walked.
    for (auto& then : std::exchange(reloaded_, {})) then();
  });
  // A refused command never calls back; with the flag left up, no later refresh would run.
  if (!sent) refreshing_ = false, schedule_refresh();
}

void RedisCluster::reload(std::function<void()> then) {
  reloaded_.push_back(std::move(then));
  if (refreshing_) return;
  refresh();
  // Nothing was asked (stopped, or no server up): the map stays as it is.
  if (!refreshing_)
    for (auto& t : std::exchange(reloaded_, {})) t();
}

void RedisCluster::schedule_refresh() {
  if (stopped_) return;
  refresh_timer_.expires_after(kRefreshEvery);
  refresh_timer_.async_wait([this, alive = alive_](const boost::system::error_code& ec) {
    if (!ec && *alive) refresh();
  });
}

void RedisCluster::apply(const std::vector<SlotRange>& ranges) {
  // Slots that no range covers stay empty, and check_up() does not report up while there is one.
  for (auto& o : owner_) o.clear();
  for (const SlotRange& r : ranges)
    for (std::size_t s = r.first; s <= r.last; ++s) owner_[s] = r.master;
  const std::vector<std::string> now = masters();
  const std::set<std::string> wanted(now.begin(), now.end());
  for (auto it = links_.begin(); it != links_.end();) {
    if (wanted.count(it->first)) {
      ++it;
      continue;
    }
    // Not a master any more; freed from the loop, never inside its own callback.
    std::shared_ptr<RedisLink> gone(std::move(it->second));
    it = links_.erase(it);
    net::post(ioc_, [gone] { gone->stop(); });
  }
  for (const auto& m : wanted) link(m);
  check_up();
}

RedisLink* RedisCluster::link(const std::string& master) {
  auto& l = links_[master];
  if (!l) {
    l = std::make_unique<RedisLink>(ioc_, endpoint_of(master),
                                    RedisLink::Events{[this] { check_up(); }, [this](const std::string& w) { lost(w); }});
    if (!stopped_) l->start();
  }
  return l.get();
}

void RedisCluster::check_up() {
  if (up_ || stopped_) return;
  for (const auto& o : owner_)
    if (o.empty()) return;
  // Links opened for a redirect count too, until apply() drops those that own no slot.
  for (auto& [name, l] : links_)
    if (!l->up()) return;
  up_ = true;
  if (events_.up) events_.up();
}

void RedisCluster::lost(const std::string& why) {
  const bool was = up_;
  up_ = false;
  schedule_refresh();  // a replica may have taken the shard over
  if (events_.down && was) events_.down(why);
}

std::vector<std::string> RedisCluster::masters() const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& o : owner_)
    if (!o.empty() && seen.insert(o).second) out.push_back(o);
  return out;
}

bool RedisCluster::command(std::uint16_t slot, const std::vector<std::string_view>& argv, RedisLink::Reply done) {
  auto it = links_.find(owner_[slot]);
  if (it == links_.end() || !it->second->up()) return false;
  auto args = std::make_shared<const std::vector<std::string>>(argv.begin(), argv.end());
  // From here `done` is called in any case: send() answers nullptr itself if the link refuses the
  // command.
  send(it->second.get(), std::move(args), std::move(done), 0, false);
  return true;
}

bool RedisCluster::command_on(const std::string& master, const std::vector<std::string_view>& argv,
                              RedisLink::Reply done) {
  auto it = links_.find(master);
  return it != links_.end() && it->second->command(argv, std::move(done));
}

void RedisCluster::send(RedisLink* l, Args args, RedisLink::Reply done, int hops, bool asking) {
  std::vector<std::string_view> argv(args->begin(), args->end());
  if (asking) l->command({"ASKING"}, [](const redisReply*) {});
  auto answered = [this, alive = alive_, args, done, hops](const redisReply* r) {
    std::optional<Redirect> to;
    // The first send has hops 0 and a redirect is followed while hops is below 5, so a command
    // goes out six times at most; the last redirect error then reaches the caller as its reply.
    if (r && r->type == REDIS_REPLY_ERROR && hops < kMaxHops && *alive) to = parse_redirect({r->str, r->len});
    if (!to) return done(r);
    // ASK leaves owner_ alone: the slot still belongs to the server that answered.
    if (!to->ask) {
      owner_[to->slot] = to->to;
      refresh();
    }
    RedisLink* next = link(to->to);
    // A link that link() has just opened is still connecting, so the caller gets the redirect
    // error and may try again later.
    if (!next->up()) return done(r);
    send(next, args, done, hops + 1, to->ask);
  };
  if (!l->command(argv, answered)) done(nullptr);
}

}  // namespace velocrin::relay
