#include "server.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <array>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "address.h"
#include "bodies.h"
#include "hub.h"

namespace velocrin::relay {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = beast::error_code;

std::int64_t wall_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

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
  // kRefusalEvery. Called from the acceptor's loop only.
  void refused(const char* why, std::int64_t now_ms) {
    Refusals& r = refusals_[why];
    if (now_ms - r.last_ms >= kRefusalEvery) {
      r.last_ms = now_ms;
      write_refusals(why, r, 1);
    } else {
      ++r.unwritten;
    }
  }
  void flush_refusals(std::int64_t now_ms) {
    for (auto& [why, r] : refusals_)
      if (r.unwritten > 0 && now_ms - r.last_ms >= kRefusalEvery) {
        r.last_ms = now_ms;
        write_refusals(why, r, 0);
      }
  }

 private:
  static constexpr std::int64_t kRefusalEvery = 10'000;
  struct Refusals {
    std::int64_t last_ms = -kRefusalEvery;
    std::uint64_t unwritten = 0;
  };
  void write_refusals(const std::string& why, Refusals& r, std::uint64_t now_too) {
    const std::uint64_t n = r.unwritten + now_too;
    r.unwritten = 0;
    write("error refused " + (n == 1 ? std::string("a connection") : std::to_string(n) + " connections") + ": " + why);
  }
  std::unordered_map<std::string, Refusals> refusals_;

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

// The hub's lock is held for a few microseconds at a time; a waiter spins a
// little before it sleeps, since a sleep and wake-up cost far more here.
class AdaptiveMutex {
 public:
  AdaptiveMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~AdaptiveMutex() { pthread_mutex_destroy(&m_); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;
  void lock() { pthread_mutex_lock(&m_); }
  void unlock() { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_;
};

class Session;

// Which connections exist and how many each address holds, in all and
// still in their request or handshake ("pending"). Shared by the server and
// every connection, so a connection still pending in a loop that is torn
// down after the server can still sign off.
struct Registry {
  struct Count {
    std::size_t open = 0;
    std::size_t pending = 0;
  };
  std::mutex mutex;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  std::size_t connections = 0;
  std::size_t pending = 0;
  std::unordered_map<std::string, Count> per_address;  // by address_key()
  // The pending connections, oldest first: when there are too many, the
  // oldest gives way, so a flood of slow requests can delay a newcomer's
  // handshake but not keep it out.
  std::list<std::weak_ptr<Session>> pending_order;
  // Message bytes the connections hold beside the shared bodies: partly
  // received messages and the per-receiver parts of queued ones.
  std::atomic<std::size_t> held{0};
};

// Every connection, HTTP or WebSocket. Its handlers run on the one thread of
// its own io_context; stop() may be called from any thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(std::shared_ptr<Registry> reg) : reg_(std::move(reg)) {}
  virtual ~Session() {
    std::lock_guard<std::mutex> lock(reg_->mutex);
    reg_->sessions.erase(this);
  }
  virtual void stop() = 0;
  // Message bytes this connection makes the relay hold, shared ones included.
  virtual std::size_t holding() { return 0; }
  // Closed at once, without a closing handshake: by the memory bound, or
  // a pending connection giving way. Any thread.
  virtual void kick(const char* why) = 0;

 protected:
  void enlist() {
    std::lock_guard<std::mutex> lock(reg_->mutex);
    reg_->sessions[this] = weak_from_this();
  }

 private:
  std::shared_ptr<Registry> reg_;
};

// One counted connection (counted in on_accept as open and pending), given
// back when it goes. Made with the registry locked.
class Slot {
 public:
  Slot(std::shared_ptr<Registry> reg, std::string addr, std::string key)
      : reg_(std::move(reg)), addr_(std::move(addr)), key_(std::move(key)) {
    order_ = reg_->pending_order.emplace(reg_->pending_order.end());
  }
  ~Slot() {
    std::lock_guard<std::mutex> lock(reg_->mutex);
    --reg_->connections;
    settle_locked();
    auto it = reg_->per_address.find(key_);
    if (it != reg_->per_address.end() && --it->second.open == 0) reg_->per_address.erase(it);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  const std::string& addr() const { return addr_; }

  // The session that holds the slot now, for a pending one that gives way.
  void bind(std::weak_ptr<Session> s) {
    std::lock_guard<std::mutex> lock(reg_->mutex);
    if (pending_) *order_ = std::move(s);
  }

  // The handshake is done: the connection no longer counts as pending.
  void settle() {
    std::lock_guard<std::mutex> lock(reg_->mutex);
    settle_locked();
  }

 private:
  void settle_locked() {
    if (!pending_) return;
    pending_ = false;
    --reg_->pending;
    reg_->pending_order.erase(order_);
    auto it = reg_->per_address.find(key_);
    if (it != reg_->per_address.end()) --it->second.pending;
  }

  std::shared_ptr<Registry> reg_;
  std::string addr_;
  std::string key_;
  bool pending_ = true;
  std::list<std::weak_ptr<Session>>::iterator order_;
};

// The shared state is the hub, behind one mutex: its work per record is a few
// microseconds, while the sending (the costly part) happens on each
// connection's own thread.
class Server {
 public:
  Server(std::vector<std::unique_ptr<net::io_context>>& iocs, const Options& o)
      : iocs_(iocs), ioc_(*iocs[0]), opts_(o), log_(o.quiet), hub_(o.limits, wall_ms), acceptor_(ioc_),
        sweep_(ioc_), grace_(ioc_) {}

  bool start(std::string& error);
  void stop();

  const Options& opts() const { return opts_; }
  const Log& log() const { return log_; }
  bool stopping() const { return stopping_.load(); }

  // Runs f with the hub locked. Wake-ups of other loops that f asked for
  // are sent after the unlock: each may be a system call, and the hub lock
  // is what every loop waits on. Payloads the hub dropped are freed after
  // it too.
  template <class F>
  auto with_hub(F&& f) {
    struct Flush {
      Flush() { in_hub = true; }
      ~Flush() {
        in_hub = false;
        for (auto& post : after_unlock) post();
        after_unlock.clear();
        retired.clear();
      }
    } flush;
    std::lock_guard<AdaptiveMutex> lock(hub_mutex_);
    if constexpr (std::is_void_v<decltype(f(hub_))>) {
      f(hub_);
      hub_.take_retired(retired);
    } else {
      auto result = f(hub_);
      hub_.take_retired(retired);
      return result;
    }
  }
  // Runs `post` after the hub is unlocked, or now outside it.
  static void after_hub(std::function<void()> post) {
    if (in_hub) after_unlock.push_back(std::move(post));
    else post();
  }

  const std::shared_ptr<Registry>& registry() const { return reg_; }

  // Called whenever a connection holds more: past the memory bound, the
  // acceptor's loop closes the connections that hold the most.
  void check_memory() {
    if (held() <= opts_.limits.memory || shedding_.exchange(true)) return;
    net::post(ioc_, [this] { shed(); });
  }

 private:
  std::size_t held() const { return bodies_bytes() + reg_->held.load(std::memory_order_relaxed); }
  void shed();
  void trim_if_fallen();
  void accept();
  void on_accept(error_code ec, tcp::socket socket);
  void refuse(tcp::socket socket, const char* why);
  void sweep();
  void wait_for_sessions(int ticks_left);

  std::vector<std::unique_ptr<net::io_context>>& iocs_;
  net::io_context& ioc_;  // the acceptor's, the sweep's and the signals'
  std::size_t next_ioc_ = 0;
  Options opts_;
  Log log_;
  AdaptiveMutex hub_mutex_;
  Hub hub_;
  tcp::acceptor acceptor_;
  net::steady_timer sweep_;
  net::steady_timer grace_;
  std::shared_ptr<Registry> reg_ = std::make_shared<Registry>();
  std::atomic<bool> stopping_{false};
  std::atomic<bool> shedding_{false};
  // Highest figures since memory was last given back to the system.
  std::size_t peak_held_ = 0;
  std::size_t peak_connections_ = 0;
  static thread_local std::vector<std::function<void()>> after_unlock;
  static thread_local bool in_hub;
  static thread_local std::vector<std::shared_ptr<const std::string>> retired;
};

thread_local std::vector<std::function<void()>> Server::after_unlock;
thread_local bool Server::in_hub = false;
thread_local std::vector<std::shared_ptr<const std::string>> Server::retired;

// ---------------------------------------------------------------- WebSocket

// What a connection's WebSocket writes through: one writer per connection
// owns the socket's sending side, so frames queued from many places leave
// in order and in as few system calls as possible.
class RawWriter {
 public:
  virtual ~RawWriter() = default;
  // Queues bytes that are already a whole WebSocket frame (or the handshake
  // answer); they go out after everything queued before them.
  virtual void send_raw(std::string bytes) = 0;
  // Runs `then` on the connection's thread once the queue is empty.
  virtual void after_drain(std::function<void()> then) = 0;
};

// The stream Beast's WebSocket runs on. Reads go straight to the socket;
// Beast's own writes (the handshake answer, pong, keep-alive ping, close)
// are small, so they are copied into the connection's queue and reported
// done at once. Relayed messages never pass through Beast: the connection
// frames them itself and writes many in one system call.
class WireLayer {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;

  WireLayer(tcp::socket&& socket, RawWriter& writer) : socket_(std::move(socket)), writer_(writer) {}

  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& next_layer() { return socket_; }
  RawWriter& writer() { return writer_; }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return socket_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return net::async_initiate<Handler, void(error_code, std::size_t)>(
        [this](auto h, const Buffers& b) {
          std::string bytes(net::buffer_size(b), '\0');
          net::buffer_copy(net::buffer(bytes), b);
          const std::size_t n = bytes.size();
          writer_.send_raw(std::move(bytes));
          net::post(socket_.get_executor(), beast::bind_front_handler(std::move(h), error_code{}, n));
        },
        handler, buffers);
  }

 private:
  tcp::socket socket_;
  RawWriter& writer_;
};

// Beast tears a WebSocket down after its close frame is written; here that
// frame may still be queued, so the socket is shut only once it has left.
template <class Handler>
void async_teardown(beast::role_type role, WireLayer& layer, Handler&& handler) {
  auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
  layer.writer().after_drain([&layer, role, h] { websocket::async_teardown(role, layer.next_layer(), std::move(*h)); });
}

// The unmasked header of a server's text frame carrying `size` bytes.
std::size_t text_frame_header(std::size_t size, std::array<unsigned char, 10>& out) {
  out[0] = 0x81;  // final fragment, text
  if (size < 126) {
    out[1] = static_cast<unsigned char>(size);
    return 2;
  }
  if (size <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<unsigned char>(size >> 8);
    out[3] = static_cast<unsigned char>(size);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<unsigned char>(static_cast<std::uint64_t>(size) >> (56 - 8 * i));
  return 10;
}

class WsSession : public Session, public Peer, public RawWriter {
 public:
  WsSession(Server& server, tcp::socket&& socket, std::unique_ptr<Slot> slot)
      : Session(server.registry()),
        server_(server),
        ws_(std::move(socket), *this),
        slot_(std::move(slot)),
        deadline_(ws_.get_executor()) {}

  ~WsSession() override { server_.registry()->held -= incoming_ + queued_own_; }

  void run(http::request<http::string_body> req) {
    enlist();
    slot_->bind(weak_from_this());
    req_ = std::move(req);
    const Limits& l = server_.opts().limits;
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.handshake_timeout = std::chrono::milliseconds(l.request_time_ms);
    ws_.set_option(timeouts);
    ws_.read_message_max(l.max_frame);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "velocrin-relay"); }));
    ws_.async_accept(req_, [self = shared()](error_code ec) { self->on_accept(ec); });
  }

  // Called with the hub locked, from whichever thread handles the record.
  void deliver(const FramePtr& frame) override {
    std::lock_guard<std::mutex> lock(out_mutex_);
    if (closing_) return;
    push_locked(Outgoing{frame, false});
  }

  void send_raw(std::string bytes) override {
    auto f = std::make_shared<Frame>();
    f->head = std::move(bytes);
    std::lock_guard<std::mutex> lock(out_mutex_);
    if (kick_reason_) return;
    push_locked(Outgoing{std::move(f), true});
  }

  void after_drain(std::function<void()> then) override {
    {
      std::lock_guard<std::mutex> lock(out_mutex_);
      if (writing_) {
        drained_ = std::move(then);
        return;
      }
    }
    then();
  }

  void stop() override {
    net::post(ws_.get_executor(), [self = shared()] { self->stop_here(); });
  }

  std::size_t holding() override {
    std::lock_guard<std::mutex> lock(out_mutex_);
    return incoming_ + queued_bytes_;
  }

  void kick(const char* why) override {
    std::lock_guard<std::mutex> lock(out_mutex_);
    if (!kick_reason_) kick_locked(why);
  }

 private:
  // A queued message: a relayed record still to be framed, or bytes Beast
  // framed itself.
  struct Outgoing {
    FramePtr frame;
    bool raw;
  };
  // At most this many buffers (four per message) go to one system call.
  static constexpr std::size_t kMaxBuffers = 64;
  // The most one read adds to a message being received.
  static constexpr std::size_t kReadPiece = 1024 * 1024;

  std::shared_ptr<WsSession> shared() { return std::static_pointer_cast<WsSession>(shared_from_this()); }

  void push_locked(Outgoing out) {
    const Limits& l = server_.opts().limits;
    count_queued_locked(*out.frame, true);
    queue_.push_back(std::move(out));
    if (queued_bytes_ > l.queue_bytes || queue_.size() > l.queue_frames) {
      kick_locked("slow reader");
      return;
    }
    server_.check_memory();
    if (!writing_ && !holding_) start_writing_locked();
  }

  // A queued frame counts whole against this socket's bounds, but only its
  // own head and tail against the relay's memory: its body is a shared
  // Body, counted once however many queues hold it.
  void count_queued_locked(const Frame& f, bool in) {
    const std::size_t own = f.head.size() + f.tail.size();
    if (in) {
      queued_bytes_ += f.size();
      queued_own_ += own;
      server_.registry()->held += own;
    } else {
      queued_bytes_ -= f.size();
      queued_own_ -= own;
      server_.registry()->held -= own;
    }
  }

  // What the partly received message holds, for the memory bound.
  void count_incoming(std::size_t now_held) {
    std::size_t before;
    {
      std::lock_guard<std::mutex> lock(out_mutex_);
      before = incoming_;
      incoming_ = now_held;
    }
    if (now_held >= before) {
      server_.registry()->held += now_held - before;
      server_.check_memory();
    } else {
      server_.registry()->held -= before - now_held;
    }
  }

  void start_writing_locked() {
    writing_ = true;
    // Posted even on this thread: whatever else this round of handlers
    // queues for the socket then leaves in the same system call.
    Server::after_hub([self = shared()] { net::post(self->ws_.get_executor(), [self] { self->write_queued(); }); });
  }

  // The handshake's answer waits until the connection is counted, so a
  // client that has its answer is already in every count.
  void stop_holding() {
    std::lock_guard<std::mutex> lock(out_mutex_);
    holding_ = false;
    if (!writing_ && !queue_.empty()) start_writing_locked();
  }

  // Drops what has not started to leave: a message cut in half would
  // garble every frame after it.
  void drop_unsent_locked() {
    const std::size_t keep = std::max(in_flight_, front_offset_ > 0 ? std::size_t{1} : std::size_t{0});
    while (queue_.size() > keep) {
      count_queued_locked(*queue_.back().frame, false);
      queue_.pop_back();
    }
  }

  void stop_here() {
    {
      std::lock_guard<std::mutex> lock(out_mutex_);
      if (closing_) return;
      closing_ = true;
      // Only what is already leaving is still sent, then a close frame.
      drop_unsent_locked();
    }
    if (done_) return;
    close_now();
  }

  void on_accept(error_code ec) {
    if (ec) {
      server_.log().event("handshake failed " + slot_->addr() + ": " + ec.message());
      done_ = true;
      stop_holding();  // the refusal still goes out
      return;
    }
    if (server_.stopping()) {
      {
        std::lock_guard<std::mutex> lock(out_mutex_);
        closing_ = true;
      }
      stop_holding();
      close_now();
      return;
    }
    slot_->settle();
    std::size_t online = server_.with_hub([this](Hub& h) {
      h.connect(*this);
      return h.online();
    });
    stop_holding();
    server_.log().event("connect #" + std::to_string(hub.id) + " " + slot_->addr() + " online=" + std::to_string(online));
    read_next();
  }

  // A message is read piece by piece, so what a partly received one holds
  // is known to the memory bound and its deadline can end it.
  void read_next() {
    if (!in_buf_) in_buf_.emplace(in_, server_.opts().limits.max_frame);
    ws_.async_read_some(*in_buf_, kReadPiece, [self = shared()](error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(error_code ec) {
    if (ec) return finish(ec);
    if (done_) return;
    count_incoming(in_.capacity());
    if (!ws_.is_message_done()) {
      start_deadline();
      return read_next();
    }
    stop_deadline();
    if (!ws_.got_text()) {
      if (server_.with_hub([this](Hub& h) { return h.receive_binary(*this); }) == Verdict::bad_record)
        note_bad("binary frame");
    } else {
      // A large message is moved, not copied; a small one gets an exact-fit
      // string so a stored packet does not pin a big read buffer.
      Body frame = in_.size() > 64 * 1024 ? make_body(std::move(in_)) : make_body(std::string_view(in_));
      std::string reason;
      ClientRecord rec = parse_record(*frame);
      Verdict v = server_.with_hub([&](Hub& h) { return h.receive(*this, std::move(rec), frame, &reason); });
      if (v == Verdict::bad_record) note_bad(reason);
    }
    in_buf_.reset();
    in_.clear();
    if (in_.capacity() > 64 * 1024) std::string().swap(in_);
    count_incoming(in_.capacity());
    if (!done_ && !is_closing()) read_next();
  }

  // A message that is begun must be whole within the message time, however
  // diligently its sender answers pings.
  void start_deadline() {
    if (deadline_armed_) return;
    deadline_armed_ = true;
    deadline_.expires_after(std::chrono::milliseconds(server_.opts().limits.message_time_ms));
    deadline_.async_wait([self = shared()](error_code ec) {
      if (ec || self->done_ || !self->deadline_armed_) return;
      std::lock_guard<std::mutex> lock(self->out_mutex_);
      if (!self->kick_reason_) self->kick_locked("unfinished message");
    });
  }

  void stop_deadline() {
    if (!deadline_armed_) return;
    deadline_armed_ = false;
    deadline_.cancel();
  }

  void note_bad(const std::string& reason) {
    // The first one is logged, the rest only counted: a broken client must
    // not fill the log.
    if (bad_++ == 0) server_.log().error("#" + std::to_string(hub.id) + " dropped a record: " + reason);
  }

  bool is_closing() {
    std::lock_guard<std::mutex> lock(out_mutex_);
    return closing_;
  }

  // Writes as much of the queue as one system call takes. The messages in
  // it stay queued (alive) until they have left.
  void write_queued() {
    buffers_.clear();
    {
      std::lock_guard<std::mutex> lock(out_mutex_);
      in_flight_ = 0;
      if (queue_.empty()) return stop_writing_locked();
      std::size_t skip = front_offset_;
      for (const Outgoing& o : queue_) {
        if (buffers_.size() + 4 > kMaxBuffers) break;
        const Frame& f = *o.frame;
        std::size_t start = buffers_.size();
        if (!o.raw) {
          auto& h = headers_[in_flight_];
          buffers_.push_back(net::buffer(h.data(), text_frame_header(f.size(), h)));
        }
        buffers_.push_back(net::buffer(f.head));
        buffers_.push_back(net::buffer(f.body.data(), f.body.size()));
        buffers_.push_back(net::buffer(f.tail));
        // The front message may be partly sent already.
        for (std::size_t i = start; i < buffers_.size() && skip > 0; ++i) {
          const std::size_t cut = std::min(skip, buffers_[i].size());
          buffers_[i] += cut;
          skip -= cut;
        }
        ++in_flight_;
      }
    }
    beast::get_lowest_layer(ws_).async_write_some(
        buffers_, [self = shared()](error_code ec, std::size_t n) { self->on_write(ec, n); });
  }

  void on_write(error_code ec, std::size_t n) {
    bool more;
    {
      std::lock_guard<std::mutex> lock(out_mutex_);
      in_flight_ = 0;
      if (ec) {
        stop_writing_locked();
      } else {
        while (n > 0 && !queue_.empty()) {
          const Outgoing& o = queue_.front();
          const std::size_t whole = o.frame->size() + (o.raw ? 0 : frame_header_size(o.frame->size()));
          const std::size_t left = whole - front_offset_;
          if (n < left) {
            front_offset_ += n;
            break;
          }
          n -= left;
          front_offset_ = 0;
          count_queued_locked(*o.frame, false);
          queue_.pop_front();
        }
      }
      more = !ec && !queue_.empty() && !done_;
      if (!ec && !more) stop_writing_locked();
    }
    if (ec) return finish(ec);
    if (more) write_queued();
  }

  static std::size_t frame_header_size(std::size_t size) { return size < 126 ? 2 : size <= 0xFFFF ? 4 : 10; }

  // The queue is empty (or the socket is gone): whoever waits for that, a
  // closing handshake's teardown, goes on.
  void stop_writing_locked() {
    writing_ = false;
    if (drained_) {
      auto then = std::move(drained_);
      drained_ = nullptr;
      net::post(ws_.get_executor(), std::move(then));
    }
  }

  void close_now() {
    ws_.async_close(websocket::close_code::going_away, [self = shared()](error_code ec) {
      self->finish(ec ? ec : error_code(websocket::error::closed));
    });
  }

  // A slow reader is closed at once, without the courtesy of a close frame:
  // that frame would wait behind everything it failed to read. The socket
  // itself is only touched on its own thread.
  void kick_locked(const char* why) {
    kick_reason_ = why;
    closing_ = true;
    drop_unsent_locked();
    Server::after_hub([self = shared()] {
      net::post(self->ws_.get_executor(), [self] {
        error_code ignored;
        beast::get_lowest_layer(self->ws_).shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(self->ws_).close(ignored);
        self->finish(net::error::operation_aborted);
      });
    });
  }

  void finish(error_code ec) {
    if (done_) return;
    done_ = true;
    stop_deadline();
    bool was_connected = hub.connected;
    std::uint64_t id = hub.id;
    std::size_t online = server_.with_hub([this](Hub& h) {
      h.disconnect(*this);
      return h.online();
    });
    const char* kicked;
    {
      std::lock_guard<std::mutex> lock(out_mutex_);
      closing_ = true;
      kicked = kick_reason_;
    }
    if (!was_connected) return;
    std::string why = kicked ? kicked : (ec == websocket::error::closed ? "closed" : ec.message());
    std::string line = "close #" + std::to_string(id) + " " + slot_->addr() + " (" + why + ")";
    if (bad_ > 0) line += " dropped=" + std::to_string(bad_);
    line += " online=" + std::to_string(online);
    // A peer that vanishes is ordinary; only the relay's own refusals and
    // surprises are errors.
    const bool ordinary = !ec || ec == websocket::error::closed || ec == net::error::operation_aborted ||
                          ec == net::error::eof || ec == beast::error::timeout || ec == net::error::connection_reset ||
                          ec == net::error::broken_pipe || ec == net::error::not_connected;
    if (kicked || !ordinary)
      server_.log().error(line);
    else
      server_.log().event(line);
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

  Server& server_;
  websocket::stream<WireLayer> ws_;
  std::unique_ptr<Slot> slot_;
  std::string in_;
  std::optional<net::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>> in_buf_;
  http::request<http::string_body> req_;
  std::uint64_t bad_ = 0;
  net::steady_timer deadline_;  // own thread only, like the two below
  bool deadline_armed_ = false;
  bool done_ = false;
  std::vector<net::const_buffer> buffers_;  // own thread only: the write under way
  std::array<std::array<unsigned char, 10>, kMaxBuffers / 4> headers_;

  std::mutex out_mutex_;  // guards what deliver() touches
  std::deque<Outgoing> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t queued_own_ = 0;    // the heads and tails in queued_bytes_
  std::size_t incoming_ = 0;      // the message being received
  std::size_t front_offset_ = 0;  // bytes of the front message already sent
  std::size_t in_flight_ = 0;     // messages in the write under way
  std::function<void()> drained_;
  const char* kick_reason_ = nullptr;
  bool writing_ = false;  // a write is posted or under way
  bool holding_ = true;   // until the handshake is done
  bool closing_ = false;
};

// --------------------------------------------------------------------- HTTP

class HttpSession : public Session {
 public:
  HttpSession(Server& server, tcp::socket&& socket, std::unique_ptr<Slot> slot)
      : Session(server.registry()), server_(server), stream_(std::move(socket)), slot_(std::move(slot)) {}

  void run() {
    enlist();
    slot_->bind(weak_from_this());
    read_next();
  }

  void stop() override {
    net::post(stream_.get_executor(), [self = shared()] {
      error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      self->stream_.close();
    });
  }
  void kick(const char*) override { stop(); }

 private:
  std::shared_ptr<HttpSession> shared() { return std::static_pointer_cast<HttpSession>(shared_from_this()); }

  void read_next() {
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(64 * 1024);
    stream_.expires_after(std::chrono::milliseconds(server_.opts().limits.request_time_ms));
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared()](error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(error_code ec) {
    if (ec == http::error::end_of_stream) {
      error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    if (ec) return;
    if (websocket::is_upgrade(parser_->get())) {
      if (server_.stopping()) return;
      stream_.expires_never();
      std::make_shared<WsSession>(server_, stream_.release_socket(), std::move(slot_))->run(parser_->release());
      return;
    }
    respond(parser_->release());
  }

  void respond(http::request<http::string_body> req) {
    auto res = std::make_shared<http::response<http::string_body>>(answer(req));
    // One request per connection: the client polls every few seconds, and an
    // idle kept-alive socket would hold a connection slot for nothing.
    res->keep_alive(false);
    res->prepare_payload();
    if (req.method() == http::verb::head) res->body().clear();
    http::async_write(stream_, *res, [self = shared(), res](error_code, std::size_t) {
      error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  http::response<http::string_body> answer(const http::request<http::string_body>& req) {
    std::string_view target(req.target().data(), req.target().size());
    target = target.substr(0, target.find('?'));
    const bool known = target == "/health" || target == "/api/stats" || target == "/api/ledger";

    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::server, "velocrin-relay");
    res.set(http::field::access_control_allow_origin, "*");
    res.set(http::field::cache_control, "no-store");
    if (!known) {
      res.result(http::status::not_found);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "not found\n";
      return res;
    }
    if (req.method() == http::verb::options) {
      res.result(http::status::no_content);
      res.set(http::field::access_control_allow_methods, "GET, HEAD, OPTIONS");
      res.set(http::field::access_control_allow_headers, "*");
      res.set(http::field::access_control_max_age, "86400");
      return res;
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      res.result(http::status::method_not_allowed);
      res.set(http::field::allow, "GET, HEAD, OPTIONS");
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "method not allowed\n";
      return res;
    }
    if (target == "/health") {
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "ok\n";
    } else {
      res.set(http::field::content_type, "application/json");
      if (target == "/api/stats") {
        res.body() = server_.with_hub([](Hub& h) { return h.stats_json(); });
      } else {
        // Only the rows are copied under the lock; every poller would
        // otherwise hold up every record while its text is written.
        res.body() = ledger_json(server_.with_hub([](Hub& h) { return h.ledger_rows(); }));
      }
    }
    return res;
  }

  Server& server_;
  beast::tcp_stream stream_;
  std::unique_ptr<Slot> slot_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

// ------------------------------------------------------------------- Server

bool Server::start(std::string& error) {
  error_code ec;
  auto addr = net::ip::make_address(opts_.listen, ec);
  if (ec) {
    error = "invalid --listen address " + opts_.listen;
    return false;
  }
  tcp::endpoint ep{addr, opts_.port};
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "cannot listen on " + opts_.listen + ":" + std::to_string(opts_.port) + ": " + ec.message();
    return false;
  }
  log_.event("listening on " + opts_.listen + ":" + std::to_string(acceptor_.local_endpoint().port()));
  accept();
  sweep();
  return true;
}

// Each connection goes to the next io_context in turn, and stays there.
void Server::accept() {
  net::io_context& target = *iocs_[next_ioc_++ % iocs_.size()];
  acceptor_.async_accept(target, [this](error_code ec, tcp::socket s) { on_accept(ec, std::move(s)); });
}

void Server::on_accept(error_code ec, tcp::socket socket) {
  if (stopping()) return;
  if (ec) {
    if (ec == net::error::operation_aborted) return;
    log_.error("accept: " + ec.message());
    // Out of descriptors or similar: wait a little instead of spinning.
    auto t = std::make_shared<net::steady_timer>(ioc_, std::chrono::milliseconds(100));
    t->async_wait([this, t](error_code) { accept(); });
    return;
  }
  error_code pe;
  auto remote = socket.remote_endpoint(pe);
  std::string addr = pe ? "?" : remote.address().to_string();
  std::string key = address_key(addr);
  const Limits& l = opts_.limits;
  const char* refusal = nullptr;
  std::unique_ptr<Slot> slot;
  std::shared_ptr<Session> gives_way;
  {
    std::lock_guard<std::mutex> lock(reg_->mutex);
    auto it = reg_->per_address.find(key);
    const Registry::Count from = it == reg_->per_address.end() ? Registry::Count{} : it->second;
    if (reg_->connections >= l.max_connections) {
      refusal = "connection limit";
    } else if (from.open >= l.max_per_address) {
      refusal = "per-address limit";
    } else if (from.pending >= l.max_pending_per_address) {
      refusal = "per-address pending limit";
    } else {
      if (reg_->pending >= l.max_pending) {
        // The oldest pending connection goes; its slot is given back when
        // its own loop has closed it.
        for (auto& w : reg_->pending_order)
          if ((gives_way = w.lock())) {
            w.reset();
            break;
          }
      }
      ++reg_->connections;
      ++reg_->pending;
      Registry::Count& c = reg_->per_address[key];
      ++c.open;
      ++c.pending;
      slot = std::make_unique<Slot>(reg_, std::move(addr), std::move(key));
    }
  }
  if (gives_way) {
    gives_way->kick("pending limit");
    gives_way.reset();
    log_.refused("pending limit, the oldest request closed", wall_ms());
  }
  if (refusal) {
    refuse(std::move(socket), refusal);
  } else {
    // Records are small and latency matters more than segment count.
    error_code nd;
    socket.set_option(tcp::no_delay(true), nd);
    auto ex = socket.get_executor();
    auto session = std::make_shared<HttpSession>(*this, std::move(socket), std::move(slot));
    net::post(ex, [session] { session->run(); });
  }
  accept();
}

// A refused connection gets a short answer and nothing is read from it.
void Server::refuse(tcp::socket socket, const char* why) {
  static const std::string kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
      "Connection: close\r\nAccess-Control-Allow-Origin: *\r\n\r\nbusy\n";
  log_.refused(why, wall_ms());
  auto s = std::make_shared<tcp::socket>(std::move(socket));
  net::async_write(*s, net::buffer(kBusy), [s](error_code, std::size_t) {
    error_code ignored;
    s->shutdown(tcp::socket::shutdown_both, ignored);
    s->close(ignored);
  });
}

void Server::sweep() {
  with_hub([](Hub& h) { h.expire(); });
  log_.flush_refusals(wall_ms());
  trim_if_fallen();
  sweep_.expires_after(std::chrono::milliseconds(250));
  sweep_.async_wait([this](error_code ec) {
    if (!ec && !stopping()) sweep();
  });
}

// Closes the connections that hold the most until what they hold, less
// what goes with them, is back under the bound with a little room.
void Server::shed() {
  const std::size_t bound = opts_.limits.memory;
  const std::size_t target = bound - bound / 8;
  std::vector<std::pair<std::size_t, std::shared_ptr<Session>>> all;
  {
    std::lock_guard<std::mutex> lock(reg_->mutex);
    for (auto& [_, weak] : reg_->sessions)
      if (auto s = weak.lock()) all.emplace_back(0, std::move(s));
  }
  for (auto& [bytes, s] : all) bytes = s->holding();
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::size_t now = held();
  for (auto& [bytes, s] : all) {
    if (now <= target || bytes == 0) break;
    s->kick("memory bound");
    now -= std::min(now, bytes);
  }
  all.clear();
  shedding_ = false;
}

// The allocator keeps freed memory for reuse; after a crowd has left or
// large messages are gone, it is handed back to the system.
void Server::trim_if_fallen() {
  constexpr std::size_t kFallenBytes = 32 * kMiB;
  constexpr std::size_t kFallenConnections = 256;
  const std::size_t bytes = held();
  std::size_t conns;
  {
    std::lock_guard<std::mutex> lock(reg_->mutex);
    conns = reg_->connections;
  }
  peak_held_ = std::max(peak_held_, bytes);
  peak_connections_ = std::max(peak_connections_, conns);
  if (peak_held_ - bytes < kFallenBytes && peak_connections_ - conns < kFallenConnections) return;
  malloc_trim(0);
  peak_held_ = bytes;
  peak_connections_ = conns;
}

void Server::stop() {
  if (stopping_.exchange(true)) return;
  log_.event("shutting down");
  error_code ignored;
  acceptor_.close(ignored);
  sweep_.cancel();
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard<std::mutex> lock(reg_->mutex);
    for (auto& [_, weak] : reg_->sessions)
      if (auto s = weak.lock()) all.push_back(std::move(s));
  }
  for (auto& s : all) s->stop();
  all.clear();
  wait_for_sessions(100);
}

// Closing handshakes get two seconds; then the loops are stopped regardless.
void Server::wait_for_sessions(int ticks_left) {
  bool none;
  {
    std::lock_guard<std::mutex> lock(reg_->mutex);
    none = reg_->sessions.empty();
  }
  if (none || ticks_left == 0) {
    for (auto& ioc : iocs_) ioc->stop();
    return;
  }
  grace_.expires_after(std::chrono::milliseconds(20));
  grace_.async_wait([this, ticks_left](error_code) { wait_for_sessions(ticks_left - 1); });
}

void raise_descriptor_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

int run_server(const Options& options) {
  raise_descriptor_limit();
  const std::size_t n = std::max<std::size_t>(1, options.threads);
  std::vector<std::unique_ptr<net::io_context>> iocs;
  for (std::size_t i = 0; i < n; ++i) iocs.push_back(std::make_unique<net::io_context>(1));
  // Loops other than the first have no work of their own until a
  // connection lands on them.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  for (std::size_t i = 1; i < n; ++i) guards.push_back(net::make_work_guard(*iocs[i]));

  Server server(iocs, options);
  std::string error;
  if (!server.start(error)) {
    std::fprintf(stderr, "velocrin-relay: %s\n", error.c_str());
    return 1;
  }
  net::signal_set signals(*iocs[0], SIGINT, SIGTERM);
  signals.async_wait([&](error_code ec, int) {
    if (!ec) server.stop();
  });
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < n; ++i) threads.emplace_back([&iocs, i] { iocs[i]->run(); });
  iocs[0]->run();
  for (auto& t : threads) t.join();
  return 0;
}

}  // namespace velocrin::relay
