/*
 * Keeps one connection subscribed to a set of channels, using Asio for the socket and hiredis for
 * formatting commands and parsing replies. start() queues AUTH and the subscriptions and then
 * connects; opened() sends what is queued and begins to read. Every command leaves an entry in
 * sent_, and replies are matched against its front, so entries must be added in the order the
 * bytes are. channels_ records which channels are confirmed, and the subscriber is up once all
 * are. Failures end in lost(), which closes the connection and reports; connecting again takes
 * another start().
 */
#include "redis_subscriber.h"

#include <array>
#include <new>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <hiredis/hiredis.h>

#include "redis_link.h"

namespace velocrin::relay {

namespace net = boost::asio;

namespace {

// No reply a subscriber is sent has more than four elements; a reply that
// announces more is refused before the reader sets room aside for them.
constexpr long long kMostElements = 16;

// The view lasts only as long as the reply does, so what is kept past on_reply() must be copied.
std::string_view text(const redisReply* r) { return std::string_view(r->str, r->len); }

bool is_string(const redisReply* r) { return r->type == REDIS_REPLY_STRING; }

}  // namespace

// All that belongs to one connection. Its handlers share ownership and check `closed` before they
// touch the subscriber: a late handler of an old connection then does no harm to a newer one, nor
// to a subscriber already destroyed, as the destructor calls stop().
struct RedisSubscriber::Conn {
  explicit Conn(net::io_context& ioc) : socket(ioc), resolver(ioc), watchdog(ioc), reader(make_reader()) {
    // The way back from a reader callback to this object, which therefore must not be copied.
    reader->privdata = this;
  }
  ~Conn() { redisReaderFree(reader); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // hiredis's own reply objects, with a check on how many elements the
  // reply being read announces in all.
  static redisReader* make_reader() {
    // The default function table is copied out of a throwaway reader, so that only array creation
    // has to be replaced.
    static const redisReplyObjectFunctions functions = [] {
      redisReader* plain = redisReaderCreate();
      redisReplyObjectFunctions f = *plain->fn;
      redisReaderFree(plain);
      return f;
    }();
    // Static because readers keep a pointer to this table for as long as they live.
    static redisReplyObjectFunctions counted = [] {
      redisReplyObjectFunctions f = functions;
      f.createArray = [](const redisReadTask* task, int count) -> void* {
        auto* c = static_cast<Conn*>(task->privdata);
        // Adds up over nested arrays until read() resets it after a whole reply: an outer array of
        // 10 holding one of 7 makes 17 and is refused.
        c->elements += count;
        if (c->elements > kMostElements) {
          c->too_many = true;
          return nullptr;  // the reader stops with an error
        }
        return functions.createArray(task, count);
      };
      return f;
    }();
    return redisReaderCreateWithFunctions(&counted);
  }

  net::generic::stream_protocol::socket socket;
  net::ip::tcp::resolver resolver;
  net::steady_timer watchdog;
  redisReader* reader;
  std::array<char, 64 * 1024> in;
  std::string out, writing;  // to send, and being sent
  std::size_t held = 0;      // bytes of the reply being read, so far
  long long elements = 0;    // announced by it
  bool too_many = false;
  bool open = false, closed = false;
};

RedisSubscriber::RedisSubscriber(net::io_context& ioc, RedisEndpoint endpoint, Mode mode, std::size_t max_reply,
                                 Events events)
    : ioc_(ioc), endpoint_(std::move(endpoint)), mode_(mode), max_reply_(max_reply), events_(std::move(events)) {}

RedisSubscriber::~RedisSubscriber() { stop(); }

void RedisSubscriber::start() {
  if (conn_) return;
  conn_ = std::make_shared<Conn>(ioc_);
  sent_.clear();
  // A new connection has no subscriptions, whatever the last one had confirmed.
  for (auto& entry : channels_) entry.second = false;
  ping_out_ = false;
  last_heard_ = std::chrono::steady_clock::now();
  // Nothing leaves yet, as write() waits for `open`. AUTH is thus first in the buffer, ahead of
  // any subscribe() made while connecting.
  if (!endpoint_.password.empty()) send(Sent::Kind::auth, {endpoint_.password});
  std::vector<std::string> all;
  for (const auto& entry : channels_) all.push_back(entry.first);
  send(Sent::Kind::subscribe, all);
  watch(conn_);
  connect(conn_);
}

void RedisSubscriber::stop() {
  if (!conn_) return;
  // With conn_ empty from here on, a second stop() does nothing and start() may make a new
  // connection.
  std::shared_ptr<Conn> c = std::move(conn_);
  c->closed = true;
  boost::system::error_code ignored;
  c->resolver.cancel();
  c->watchdog.cancel();
  c->socket.close(ignored);
  up_ = false;
}

void RedisSubscriber::lost(const std::string& why) {
  if (!conn_) return;
  // Closed before the event, so its handler can call start() straight away. Since conn_ is then
  // empty, one connection reports a single loss.
  stop();
  if (events_.down) events_.down(why);
}

void RedisSubscriber::connect(const std::shared_ptr<Conn>& c) {
  auto done = [this, c](const boost::system::error_code& ec) {
    if (c->closed) return;
    if (ec) return lost("cannot connect: " + ec.message());
    opened(c);
  };
  if (!endpoint_.unix_path.empty()) {
    c->socket.async_connect(net::local::stream_protocol::endpoint(endpoint_.unix_path), done);
    return;
  }
  c->resolver.async_resolve(
      endpoint_.host, std::to_string(endpoint_.port),
      [this, c, done](const boost::system::error_code& ec, const net::ip::tcp::resolver::results_type& found) {
        if (c->closed) return;
        if (ec) return lost("cannot connect: " + ec.message());
        // The socket is of the generic protocol to serve both Unix and TCP, so the resolved
        // addresses are converted. They are tried in turn, and `done` hears the final outcome.
        std::vector<net::generic::stream_protocol::endpoint> to;
        for (const auto& entry : found) to.emplace_back(entry.endpoint());
        net::async_connect(c->socket, to,
                           [done](const boost::system::error_code& e, const auto&) { done(e); });
      });
}

void RedisSubscriber::opened(const std::shared_ptr<Conn>& c) {
  // Must be set before write(), which otherwise sends nothing. The check at the end is for a
  // connection with no password and no channels, which has no reply to wait for.
  c->open = true;
  write(c);
  read(c);
  check_up(c);
}

void RedisSubscriber::subscribe(const std::vector<std::string>& channels) {
  std::vector<std::string> fresh;
  for (const auto& ch : channels)
    if (channels_.emplace(ch, false).second) fresh.push_back(ch);
  if (fresh.empty()) return;
  // Lowered without a down event; the up event comes again when the new channels are confirmed.
  up_ = false;
  if (conn_) send(Sent::Kind::subscribe, fresh);
}

void RedisSubscriber::unsubscribe(const std::vector<std::string>& channels) {
  std::vector<std::string> gone;
  for (const auto& ch : channels)
    if (channels_.erase(ch)) gone.push_back(ch);
  if (conn_) send(Sent::Kind::unsubscribe, gone);
}

std::vector<std::string> RedisSubscriber::channels() const {
  std::vector<std::string> out;
  for (const auto& entry : channels_) out.push_back(entry.first);
  return out;
}

void RedisSubscriber::send(Sent::Kind kind, const std::vector<std::string>& channels) {
  // An UNSUBSCRIBE that names no channel would leave all of them, so an empty list sends nothing.
  if (kind != Sent::Kind::ping && channels.empty()) return;
  // The kind picks the column, so the columns must keep the order of the Sent::Kind enumerators;
  // the row is 0 for plain and 1 for sharded.
  static constexpr std::string_view kVerbs[2][4] = {{"AUTH", "SUBSCRIBE", "UNSUBSCRIBE", "PING"},
                                                    {"AUTH", "SSUBSCRIBE", "SUNSUBSCRIBE", "PING"}};
  const std::string_view verb = kVerbs[mode_ == Mode::sharded][static_cast<int>(kind)];
  std::map<std::uint16_t, std::vector<std::string>> groups;
  // One sharded command may name channels of one slot only. With a and b in one slot and c in
  // another, two commands go out and two entries are added to sent_. In plain mode all share group
  // 0.
  for (const auto& ch : channels) groups[mode_ == Mode::sharded ? key_slot(ch) : 0].push_back(ch);
  // A ping has no names; an empty group makes the loop run once for it.
  if (groups.empty()) groups[0];
  std::string& out = conn_->out;
  for (auto& [slot, names] : groups) {
    std::vector<const char*> argv{verb.data()};
    std::vector<std::size_t> lens{verb.size()};
    for (const auto& n : names) argv.push_back(n.data()), lens.push_back(n.size());
    char* command = nullptr;
    const int n = redisFormatCommandArgv(&command, static_cast<int>(argv.size()), argv.data(), lens.data());
    if (n < 0) throw std::bad_alloc();
    out.append(command, static_cast<std::size_t>(n));
    redisFreeCommand(command);
    sent_.push_back({kind, std::move(names)});
  }
  write(conn_);
}

void RedisSubscriber::write(const std::shared_ptr<Conn>& c) {
  // One write at a time, and `writing` must not change while Asio reads from it. Commands that
  // come meanwhile gather in `out`, and the handler sends them when it calls write() again.
  if (!c->open || !c->writing.empty() || c->out.empty()) return;
  c->writing.swap(c->out);
  net::async_write(c->socket, net::buffer(c->writing), [this, c](const boost::system::error_code& ec, std::size_t) {
    if (c->closed) return;
    c->writing.clear();
    if (ec) return lost("connection lost: " + ec.message());
    write(c);
  });
}

void RedisSubscriber::read(const std::shared_ptr<Conn>& c) {
  c->socket.async_read_some(net::buffer(c->in), [this, c](const boost::system::error_code& ec, std::size_t n) {
    if (c->closed) return;
    if (ec) return lost(ec == net::error::eof ? "connection closed" : "connection lost: " + ec.message());
    last_heard_ = std::chrono::steady_clock::now();
    const std::string too_big = "a reply over " + std::to_string(max_reply_) + " bytes";
    redisReaderFeed(c->reader, c->in.data(), n);
    std::size_t held = c->held + n;  // since the end of the last whole reply
    for (;;) {
      void* got = nullptr;
      if (redisReaderGetReply(c->reader, &got) != REDIS_OK)
        return lost(c->too_many ? "a reply of more than " + std::to_string(kMostElements) + " elements"
                                : std::string("protocol error: ") + c->reader->errstr);
      if (!got) break;
      std::unique_ptr<redisReply, void (*)(void*)> reply(static_cast<redisReply*>(got), freeReplyObject);
      // What the reader holds beyond the finished reply. With 100 bytes held before, 50 new and 30
      // left over, the reply took 120 bytes and the next one starts with 30.
      const std::size_t rest = c->reader->len - c->reader->pos;
      if (held - rest > max_reply_) return lost(too_big);
      held = rest;
      // Reset here and not on each read, since one reply may arrive over several reads.
      c->elements = 0;
      on_reply(c, *reply);
      // An event handler may have stopped the subscriber, or the reply may have ended in lost();
      // the remaining replies are then dropped.
      if (c->closed) return;
    }
    // An unfinished reply already over the limit is refused without waiting for its end.
    if (held > max_reply_) return lost(too_big);
    c->held = held;
    read(c);
  });
}

void RedisSubscriber::on_reply(const std::shared_ptr<Conn>& c, const redisReply& r) {
  switch (r.type) {
    case REDIS_REPLY_ARRAY:
      return on_push(c, r);
    case REDIS_REPLY_ERROR:
      return on_error(c, text(&r));
    case REDIS_REPLY_STATUS:
      // The text is compared first because confirm() removes the entry it matches. PONG comes as a
      // status when the connection has no subscriptions, and as an array, handled in on_push(),
      // when it has.
      if ((text(&r) == "OK" && confirm(Sent::Kind::auth, {})) || (text(&r) == "PONG" && confirm(Sent::Kind::ping, {})))
        return check_up(c);
      break;
    default:
      break;
  }
  lost("protocol error: an unexpected reply");
}

// What a subscribed connection is sent: ["message", channel, payload],
// ["subscribe", channel, count] and its kin, ["pong", ""].
void RedisSubscriber::on_push(const std::shared_ptr<Conn>& c, const redisReply& r) {
  const bool sharded = mode_ == Mode::sharded;
  const std::string_view kind = r.elements > 0 && is_string(r.element[0]) ? text(r.element[0]) : "";
  const bool named = r.elements == 3 && is_string(r.element[1]);
  const std::string_view channel = named ? text(r.element[1]) : "";
  if (named && kind == (sharded ? "smessage" : "message") && is_string(r.element[2])) {
    // Messages may still arrive between unsubscribe() and its confirmation; the channel is gone
    // from the map by then, and they are dropped.
    if (channels_.contains(channel) && events_.message) events_.message(channel, text(r.element[2]));
    return;
  }
  if (named && r.element[2]->type == REDIS_REPLY_INTEGER) {
    if (kind == (sharded ? "ssubscribe" : "subscribe") && confirm(Sent::Kind::subscribe, channel)) {
      // The channel may have been unsubscribed since the command was sent, so it is looked up and
      // not inserted.
      if (auto it = channels_.find(channel); it != channels_.end()) it->second = true;
      return check_up(c);
    }
    if (kind == (sharded ? "sunsubscribe" : "unsubscribe")) {
      // Take subscribe, unsubscribe and subscribe of one channel in quick succession: the first
      // confirmation marks it true, this one puts it back to false, and the last marks it true for
      // good.
      if (confirm(Sent::Kind::unsubscribe, channel)) {
        // Asked for again meanwhile: its new confirmation is still to come.
        if (auto it = channels_.find(channel); it != channels_.end()) it->second = false;
        return check_up(c);
      }
      if (sharded) {
        // Not asked for: the channel's slot has moved to another master.
        auto it = channels_.find(channel);
        if (it == channels_.end()) return;
        std::string gone = it->first;
        channels_.erase(it);
        if (events_.dropped) events_.dropped(gone);
        // The handler may have closed the connection. If not, the dropped channel may have been
        // the last one unconfirmed.
        if (!c->closed) check_up(c);
        return;
      }
    }
  }
  if (r.elements == 2 && kind == "pong" && confirm(Sent::Kind::ping, {})) return;
  lost("protocol error: an unexpected reply");
}

void RedisSubscriber::on_error(const std::shared_ptr<Conn>& c, std::string_view error) {
  if (sent_.empty()) return lost("protocol error: an unasked error");
  // Taken out whole, as one error answers the entire command, and moved to a local because the
  // handlers below may send and so change sent_.
  Sent head = std::move(sent_.front());
  sent_.pop_front();
  if (head.kind == Sent::Kind::auth) return lost("authentication failed: " + std::string(error));
  auto to = parse_redirect(error);
  // Only a MOVED answer to a sharded subscribe or unsubscribe can be lived with; any other error
  // ends the connection.
  if (mode_ != Mode::sharded || head.kind == Sent::Kind::ping || !to || to->ask)
    return lost("refused: " + std::string(error));
  // The slot is elsewhere: this server holds none of its channels.
  if (head.kind == Sent::Kind::unsubscribe) return check_up(c);
  for (const auto& ch : head.channels) {
    // Erased before the event, so its handler finds the channel no longer held here. One
    // unsubscribed in the meantime is passed over.
    if (!channels_.erase(ch)) continue;
    if (events_.moved) events_.moved(ch, *to);
    if (c->closed) return;
  }
  check_up(c);
}

// The oldest command owes this reply.
bool RedisSubscriber::confirm(Sent::Kind kind, std::string_view channel) {
  if (sent_.empty() || sent_.front().kind != kind) return false;
  Sent& head = sent_.front();
  if (kind == Sent::Kind::subscribe || kind == Sent::Kind::unsubscribe) {
    // Channels are confirmed one by one in the order they were named. For "SUBSCRIBE a b" the
    // reply for a raises `answered` to 1 and keeps the entry; the reply for b raises it to 2 and
    // the entry goes.
    if (head.channels[head.answered] != channel) return false;
    if (++head.answered < head.channels.size()) return true;
  }
  if (kind == Sent::Kind::ping) ping_out_ = false;
  sent_.pop_front();
  return true;
}

void RedisSubscriber::check_up(const std::shared_ptr<Conn>& c) {
  // A pending AUTH is at the front, as start() queues it first; without this test a subscriber
  // with no channels would be up before the server accepted the password.
  if (up_ || !c->open || (!sent_.empty() && sent_.front().kind == Sent::Kind::auth)) return;
  for (const auto& entry : channels_)
    if (!entry.second) return;
  up_ = true;
  if (events_.up) events_.up();
}

void RedisSubscriber::watch(const std::shared_ptr<Conn>& c) {
  c->watchdog.expires_after(kRedisPingEvery);
  c->watchdog.async_wait([this, c](const boost::system::error_code& ec) {
    if (ec || c->closed) return;
    // Any bytes received count as a sign of life, not only a pong. The clock starts in start(), so
    // a connect that hangs is caught as well.
    if (std::chrono::steady_clock::now() - last_heard_ > kRedisSilenceLimit)
      return lost("no answer for " + std::to_string(kRedisSilenceLimit.count()) + " ms");
    if (c->open && !ping_out_) {
      // One ping at a time: confirm() lowers the flag when the pong arrives, and start() does so
      // for a new connection.
      ping_out_ = true;
      send(Sent::Kind::ping, {});
    }
    watch(c);
  });
}

}  // namespace velocrin::relay
