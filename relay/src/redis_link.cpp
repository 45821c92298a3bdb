/*
 * Turns hiredis's wishes to read or write into one-shot waits on an Asio descriptor, and keeps one
 * connection going through failures. open() connects and installs the hooks; on_connect() sends
 * AUTH if there is a password, then SELECT, and opened() marks the link up. Failures lead to
 * lost(), which schedules open() again after a growing delay, while watch() pings and measures
 * silence on a timer of its own. hiredis callbacks find the link through ac->data, which is nulled
 * when the link itself gives a context up.
 */
#include "redis_link.h"

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>

namespace velocrin::relay {

namespace net = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kMaxBackoff = 5000ms;

}  // namespace

// The descriptor hiredis owns, watched by the loop for as long as hiredis
// wants to read or write. `dead` is set by hiredis's cleanup hook, after
// which no handler touches the context again.
struct RedisLink::Io : std::enable_shared_from_this<RedisLink::Io> {
  Io(net::io_context& ioc, redisAsyncContext* a) : sd(ioc, a->c.fd), ac(a) {}

  void arm(bool read) {
    bool& want = read ? want_read : want_write;
    bool& waiting = read ? waiting_read : waiting_write;
    // hiredis may ask for the same event many times; `waiting` keeps a single wait per direction
    // outstanding. The handler owns a reference, so Io outlives the link's own pointer until its
    // last wait has ended.
    if (dead || !want || waiting) return;
    waiting = true;
    sd.async_wait(read ? net::posix::stream_descriptor::wait_read : net::posix::stream_descriptor::wait_write,
                  [self = shared_from_this(), read](const boost::system::error_code& ec) {
                    (read ? self->waiting_read : self->waiting_write) = false;
                    if (self->dead || ec) return;
                    if (read)
                      redisAsyncHandleRead(self->ac);
                    else
                      redisAsyncHandleWrite(self->ac);
                    // A wait fires once, so it is set again while hiredis still wants the event.
                    // The call above may have freed the context; cleanup has then set `dead` and
                    // arm() does nothing.
                    self->arm(read);
                  });
  }

  static Io* of(void* p) { return static_cast<Io*>(p); }
  static void add_read(void* p) { of(p)->want_read = true, of(p)->arm(true); }
  static void del_read(void* p) { of(p)->want_read = false; }
  static void add_write(void* p) { of(p)->want_write = true, of(p)->arm(false); }
  static void del_write(void* p) { of(p)->want_write = false; }
  static void cleanup(void* p) {
    Io* io = of(p);
    // Cancelling cannot recall a wait that has already completed: its handler still comes without
    // an error, and this flag is what stops it.
    io->dead = true;
    boost::system::error_code ignored;
    io->sd.cancel(ignored);
    io->sd.release();  // hiredis closes the descriptor itself
  }

  net::posix::stream_descriptor sd;
  redisAsyncContext* ac;
  bool want_read = false, want_write = false, waiting_read = false, waiting_write = false, dead = false;
};

struct RedisLink::Timers {
  explicit Timers(net::io_context& ioc) : reopen(ioc), ping(ioc) {}
  net::steady_timer reopen;
  net::steady_timer ping;
};

RedisLink::RedisLink(net::io_context& ioc, RedisEndpoint endpoint, Events events)
    : ioc_(ioc), endpoint_(std::move(endpoint)), events_(std::move(events)), timers_(std::make_unique<Timers>(ioc)) {}

RedisLink::~RedisLink() {
  *alive_ = false;
  stop();
}

void RedisLink::start() {
  stopped_ = false;
  open();
  watch();
}

void RedisLink::stop() {
  stopped_ = true;
  timers_->reopen.cancel();
  timers_->ping.cancel();
  if (redisAsyncContext* ac = ac_) {
    // Forgotten before the free, which runs the pending callbacks: one that calls command() again
    // is refused instead of reaching the dying context.
    ac_ = nullptr;
    ac->data = nullptr;  // no callback into a link that is going away
    redisAsyncFree(ac);
  }
  // Dropped after the free, because cleanup reaches Io through the raw pointer in ev.data.
  io_.reset();
  up_ = false;
}

void RedisLink::open() {
  redisAsyncContext* ac = endpoint_.unix_path.empty()
                              ? redisAsyncConnect(endpoint_.host.c_str(), endpoint_.port)
                              : redisAsyncConnectUnix(endpoint_.unix_path.c_str());
  if (!ac || ac->err) {
    std::string why = ac ? ac->errstr : "out of memory";
    // No hooks or callbacks are installed yet, so the failed context is freed on the spot.
    if (ac) redisAsyncFree(ac);
    lost("cannot connect: " + why);
    return;
  }
  ac->data = this;
  io_ = std::make_shared<Io>(ioc_, ac);
  ac->ev.data = io_.get();
  ac->ev.addRead = Io::add_read;
  ac->ev.delRead = Io::del_read;
  ac->ev.addWrite = Io::add_write;
  ac->ev.delWrite = Io::del_write;
  ac->ev.cleanup = Io::cleanup;
  // Has to come after the hooks: setting this callback makes hiredis ask for a write event, which
  // is how it learns that the connect has finished.
  redisAsyncSetConnectCallback(ac, &RedisLink::on_connect);
  redisAsyncSetDisconnectCallback(ac, &RedisLink::on_disconnect);
  ac_ = ac;
  // The silence clock starts here, so a connect or handshake that hangs is given up by watch()
  // too.
  last_answer_ = std::chrono::steady_clock::now();
}

void RedisLink::on_connect(const redisAsyncContext* ac, int status) {
  auto* self = static_cast<RedisLink*>(ac->data);
  if (!self) return;
  if (status != REDIS_OK) {
    self->ac_ = nullptr;  // hiredis frees it after this callback
    self->lost(std::string("cannot connect: ") + ac->errstr);
    return;
  }
  auto* live = const_cast<redisAsyncContext*>(ac);
  auto after_select = [self](const redisReply* r) {
    if (!r || r->type == REDIS_REPLY_ERROR) {
      if (self->ac_) redisAsyncDisconnect(self->ac_);
      return;
    }
    self->opened();
  };
  auto select = [self, live, after_select] {
    std::string db = std::to_string(self->endpoint_.db);
    // Uses send(), as command() refuses everything until opened() has run; that also keeps
    // callers' commands from going ahead of AUTH and SELECT.
    self->send(live, {"SELECT", db}, after_select);
  };
  if (self->endpoint_.password.empty()) {
    select();
    return;
  }
  self->send(live, {"AUTH", self->endpoint_.password}, [self, select](const redisReply* r) {
    if (!r || r->type == REDIS_REPLY_ERROR) {
      std::string why = r ? std::string(r->str, r->len) : "connection lost";
      if (redisAsyncContext* dead = self->ac_) {
        self->ac_ = nullptr;
        // With the data nulled, the posted free cannot reach on_disconnect() with this link and
        // report the same loss twice. It is posted because this code runs inside a callback of
        // that very context.
        dead->data = nullptr;
        net::post(self->ioc_, [dead] { redisAsyncFree(dead); });
      }
      self->lost("authentication failed: " + why);
      return;
    }
    select();
  });
}

void RedisLink::on_disconnect(const redisAsyncContext* ac, int status) {
  auto* self = static_cast<RedisLink*>(ac->data);
  if (!self) return;
  // hiredis frees the context after this callback, so the link just forgets it.
  self->ac_ = nullptr;
  self->lost(status == REDIS_OK ? "connection closed" : std::string("connection lost: ") + ac->errstr);
}

void RedisLink::opened() {
  up_ = true;
  backoff_ = 100ms;
  last_answer_ = std::chrono::steady_clock::now();
  if (events_.up) events_.up();
}

void RedisLink::lost(const std::string& why) {
  bool was_up = up_;
  up_ = false;
  ping_out_ = false;
  io_.reset();
  // In a run of failures the first alone is reported: schedule_reopen() then raises backoff_ above
  // 100 ms, and opened() sets it back.
  if (events_.down && (was_up || backoff_ == 100ms)) events_.down(why);
  schedule_reopen();
}

void RedisLink::schedule_reopen() {
  if (stopped_) return;
  timers_->reopen.expires_after(backoff_);
  // The waits go 100, 200, 400, 800, 1600, 3200 and then 5000 ms, where they stay.
  backoff_ = std::min(backoff_ * 2, std::chrono::milliseconds(kMaxBackoff));
  timers_->reopen.async_wait([this, alive = alive_](const boost::system::error_code& ec) {
    if (ec || !*alive || stopped_ || ac_) return;
    open();
  });
}

void RedisLink::watch() {
  timers_->ping.expires_after(kRedisPingEvery);
  timers_->ping.async_wait([this, alive = alive_](const boost::system::error_code& ec) {
    if (ec || !*alive || stopped_) return;
    auto now = std::chrono::steady_clock::now();
    // Looked at once per ping interval, so with 1000 ms and 3000 ms a silent server is given up
    // roughly three to four seconds after its last answer.
    if (ac_ && now - last_answer_ > kRedisSilenceLimit) {
      redisAsyncContext* ac = ac_;
      ac_ = nullptr;
      ac->data = nullptr;
      redisAsyncFree(ac);  // answers every pending command with nullptr
      lost("no answer for " + std::to_string(kRedisSilenceLimit.count()) + " ms");
    } else if (up_ && !ping_out_) {
      ping_out_ = true;
      command({"PING"}, [this](const redisReply*) { ping_out_ = false; });
    }
    watch();
  });
}

namespace {

// Travels through hiredis as the private data of one command and is deleted after its callback.
// last_answer points into the link and is written for real replies only, never for the nullptr of
// a lost connection.
struct Pending {
  RedisLink::Reply done;
  std::chrono::steady_clock::time_point* last_answer;
};

void trampoline(redisAsyncContext*, void* reply, void* privdata) {
  auto* p = static_cast<Pending*>(privdata);
  if (reply) *p->last_answer = std::chrono::steady_clock::now();
  p->done(static_cast<const redisReply*>(reply));
  delete p;
}

}  // namespace

bool RedisLink::send(redisAsyncContext* ac, const std::vector<std::string_view>& argv, Reply done) {
  std::vector<const char*> ptrs;
  std::vector<std::size_t> lens;
  ptrs.reserve(argv.size());
  lens.reserve(argv.size());
  for (auto a : argv) {
    ptrs.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* p = new Pending{std::move(done), &last_answer_};
  if (redisAsyncCommandArgv(ac, trampoline, p, static_cast<int>(argv.size()), ptrs.data(), lens.data()) != REDIS_OK) {
    // A refused command gets no callback, so nobody else would free this. An accepted one is
    // already copied into hiredis's output buffer, and the caller's views may end.
    delete p;
    return false;
  }
  return true;
}

bool RedisLink::command(const std::vector<std::string_view>& argv, Reply done) {
  if (!up_ || !ac_) return false;
  return send(ac_, argv, std::move(done));
}

}  // namespace velocrin::relay
