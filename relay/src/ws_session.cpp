#include "ws_session.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bodies.h"
#include "wire.h"

namespace velocrin::relay {
namespace {

class WsSession;

// Per loop thread, what one round of handlers collected: the records read,
// handed to the hub together under one lock, and the connections that got
// frames, written by this thread once the round's other handlers have run.
// A socket that gets several frames in a round gets them in one system
// call, no frame waits for its receiver's loop to wake up, and the hub's
// lock is taken once a round instead of once a record.
struct Round {
  net::io_context* loop = nullptr;  // the one loop this thread runs
  Context* ctx = nullptr;
  bool posted = false;
  std::vector<Received> records;
  std::vector<Received> handling;  // the batch at the hub, kept for its capacity
  std::vector<std::shared_ptr<WsSession>> due;
  std::vector<std::shared_ptr<WsSession>> writing;  // likewise
};
thread_local Round round;

class WsSession : public Session, public Peer, public RawWriter {
 public:
  WsSession(Context& ctx, tcp::socket&& socket, std::unique_ptr<Slot> slot)
      : Session(ctx.registry()),
        ctx_(ctx),
        ws_(std::move(socket), *this),
        slot_(std::move(slot)),
        deadline_(ws_.get_executor()) {}

  ~WsSession() override { ctx_.registry()->held -= incoming_ + queued_own_; }

  void run(http::request<http::string_body> req) {
    enlist();
    slot_->bind(weak_from_this());
    req_ = std::move(req);
    const Limits& l = ctx_.opts().limits;
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.handshake_timeout = std::chrono::milliseconds(l.request_time_ms);
    ws_.set_option(timeouts);
    ws_.read_message_max(l.max_frame);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "velocrin-relay"); }));
    ws_.async_accept(req_, [self = shared()](error_code ec) { self->on_accept(ec); });
  }

  // Called with the hub locked, from whichever loop handles the record, and
  // that loop also writes it; or from the Redis broker's thread, which leaves
  // the writing to the socket's own loop.
  void deliver(const FramePtr& frame) override {
    std::lock_guard<std::mutex> lock(out_mutex_);
    if (closing_) return;
    push_locked(Outgoing{frame, false});
  }

  void send_raw(std::string bytes) override {
    here();
    auto f = std::make_shared<Frame>();
    f->head = std::move(bytes);
    std::lock_guard<std::mutex> lock(out_mutex_);
    if (kick_reason_) return;
    push_locked(Outgoing{std::move(f), true});
  }

  // Beast's teardown, once the close frame has left, closes the socket: no
  // other thread may write to it from then on.
  void after_drain(std::function<void()> then) override {
    {
      std::lock_guard<std::mutex> lock(out_mutex_);
      if (writing_) {
        drained_ = [self = shared(), then = std::move(then)] {
          self->seal();
          then();
        };
        return;
      }
    }
    seal();
    then();
  }

  // The round's work: its records at the hub, then its writes.
  static void run_round() {
    while (!round.records.empty() || !round.due.empty()) {
      if (!round.records.empty()) hand_to_hub();
      round.writing.swap(round.due);
      for (auto& s : round.writing) s->write_direct();
      round.writing.clear();
    }
    round.posted = false;
  }

  static void hand_to_hub() {
    round.handling.swap(round.records);
    auto& batch = round.handling;
    round.ctx->broker().receive(batch);
    for (Received& r : batch)
      if (r.verdict == Verdict::bad_record)
        static_cast<WsSession&>(*r.from).note_bad(r.frame ? r.reason : std::string("binary frame"));
    batch.clear();
  }

  // Queues a record read whole for this round's turn at the hub.
  void to_hub(ClientRecord rec, Body frame) {
    slot_->touch();
    round.ctx = &ctx_;
    round.records.push_back(Received{shared(), std::move(rec), std::move(frame), Verdict::accepted, {}});
    post_round();
  }

  static void post_round() {
    if (round.posted) return;
    round.posted = true;
    net::post(*round.loop, &WsSession::run_round);
  }

  void stop() override {
    net::post(ws_.get_executor(), [self = shared()] { self->stop_here(); });
  }

  void stop_failing() override {
    net::post(ws_.get_executor(), [self = shared()] {
      self->close_code_ = websocket::close_code::internal_error;
      self->stop_here();
    });
  }

  Holding holding() override {
    std::lock_guard<std::mutex> lock(out_mutex_);
    const std::int64_t since = unfinished_since_ms_.load(std::memory_order_relaxed);
    if (since == 0) return {0, 0, incoming_ + queued_bytes_};
    return {incoming_, since, queued_bytes_};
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
    const Limits& l = ctx_.opts().limits;
    count_queued_locked(*out.frame, true);
    queue_.push_back(std::move(out));
    if (queued_bytes_ > l.queue_bytes || queue_.size() > l.queue_frames) {
      kick_locked("slow reader");
      return;
    }
    ctx_.check_memory();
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
      ctx_.registry()->held += own;
    } else {
      queued_bytes_ -= f.size();
      queued_own_ -= own;
      ctx_.registry()->held -= own;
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
      ctx_.registry()->held += now_held - before;
      ctx_.shed_if_over();
    } else {
      ctx_.registry()->held -= before - now_held;
    }
  }

  // The current thread writes the socket at the end of its round, whichever
  // loop the socket belongs to.
  void start_writing_locked() {
    writing_ = true;
    // A thread that runs no loop (the Redis broker's) leaves it to the own loop.
    if (!round.loop) return hand_to_own_loop_locked();
    round.due.push_back(shared());
    post_round();
  }

  // Which loop this thread runs; set by every handler that may queue frames.
  void here() { round.loop = &static_cast<net::io_context&>(net::query(ws_.get_executor(), net::execution::context)); }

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
    here();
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
    here();
    if (ec) {
      ctx_.log().event("handshake failed " + slot_->addr() + ": " + ec.message());
      done_ = true;
      stop_holding();  // the refusal still goes out
      return;
    }
    if (ctx_.stopping()) {
      {
        std::lock_guard<std::mutex> lock(out_mutex_);
        closing_ = true;
      }
      stop_holding();
      close_now();
      return;
    }
    slot_->settle();
    ctx_.broker().connect(*this, [self = shared()](std::size_t online) {
      net::dispatch(self->ws_.get_executor(), [self, online] { self->counted(online); });
    });
  }

  void counted(std::size_t online) {
    here();
    stop_holding();
    ctx_.log().event("connect #" + std::to_string(hub.id) + " " + slot_->addr() + " online=" + std::to_string(online));
    read_next();
  }

  // A message is read piece by piece, so what a partly received one holds
  // is known to the memory bound and its deadline can end it.
  void read_next() {
    if (!in_buf_) in_buf_.emplace(in_, ctx_.opts().limits.max_frame);
    ws_.async_read_some(*in_buf_, kReadPiece, [self = shared()](error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(error_code ec) {
    here();
    if (ec) return finish(ec);
    if (done_) return;
    count_incoming(in_.capacity());
    if (!ws_.is_message_done()) {
      start_deadline();
      return read_next();
    }
    stop_deadline();
    if (!ws_.got_text()) {
      to_hub(BadRecord{}, nullptr);
    } else {
      // A large message is moved, not copied; a small one gets an exact-fit
      // string so a stored packet does not pin a big read buffer.
      Body frame = in_.size() > 64 * 1024 ? make_body(std::move(in_)) : make_body(std::string_view(in_));
      ClientRecord rec = parse_record(*frame);
      to_hub(std::move(rec), std::move(frame));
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
    unfinished_since_ms_.store(Slot::now_ms(), std::memory_order_relaxed);
    deadline_.expires_after(std::chrono::milliseconds(ctx_.opts().limits.message_time_ms));
    deadline_.async_wait([self = shared()](error_code ec) {
      if (ec || self->done_ || !self->deadline_armed_) return;
      std::lock_guard<std::mutex> lock(self->out_mutex_);
      if (!self->kick_reason_) self->kick_locked("unfinished message");
    });
  }

  void stop_deadline() {
    if (!deadline_armed_) return;
    deadline_armed_ = false;
    unfinished_since_ms_.store(0, std::memory_order_relaxed);
    deadline_.cancel();
  }

  void note_bad(const std::string& reason) {
    // The first one is logged, the rest only counted: a broken client must
    // not fill the log.
    if (bad_++ == 0) ctx_.log().error("#" + std::to_string(hub.id) + " dropped a record: " + reason);
  }

  bool is_closing() {
    std::lock_guard<std::mutex> lock(out_mutex_);
    return closing_;
  }

  // Gathers the front of the queue into buffers_ for one system call, or
  // stops writing when there is nothing left. The messages stay queued
  // (alive) until they have left.
  bool gather_locked() {
    buffers_.clear();
    in_flight_ = 0;
    if (queue_.empty()) {
      stop_writing_locked();
      return false;
    }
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
    return true;
  }

  // Takes the `n` bytes that left off the queue.
  void consume_locked(std::size_t n) {
    in_flight_ = 0;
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

  // Writes the queue from whichever thread holds the writing turn, without
  // waiting: what the socket does not take at once is left to the
  // connection's own loop, which waits until the socket can take more.
  void write_direct() {
    std::lock_guard<std::mutex> fd_lock(fd_mutex_);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(out_mutex_);
        if (sealed_) {
          in_flight_ = 0;
          return stop_writing_locked();
        }
        if (!gather_locked()) return;
      }
      std::array<iovec, kMaxBuffers> iov;
      std::size_t total = 0;
      for (std::size_t i = 0; i < buffers_.size(); ++i) {
        iov[i].iov_base = const_cast<void*>(buffers_[i].data());
        iov[i].iov_len = buffers_[i].size();
        total += buffers_[i].size();
      }
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = buffers_.size();
      const ssize_t n = ::sendmsg(ws_.next_layer().socket().native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(out_mutex_);
      // A full socket, or an error the own loop's write will meet and report.
      if (n <= 0) return hand_to_own_loop_locked();
      consume_locked(static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) < total) return hand_to_own_loop_locked();
    }
  }

  void hand_to_own_loop_locked() {
    in_flight_ = 0;
    net::post(ws_.get_executor(), [self = shared()] { self->write_queued(); });
  }

  // The own loop's write: waits until the socket takes more.
  void write_queued() {
    {
      std::lock_guard<std::mutex> lock(out_mutex_);
      if (!gather_locked()) return;
    }
    ws_.next_layer().socket().async_write_some(
        buffers_, [self = shared()](error_code ec, std::size_t n) { self->on_write(ec, n); });
  }

  void on_write(error_code ec, std::size_t n) {
    bool more;
    {
      std::lock_guard<std::mutex> lock(out_mutex_);
      if (ec) {
        in_flight_ = 0;
        stop_writing_locked();
      } else {
        consume_locked(n);
      }
      more = !ec && !queue_.empty() && !done_;
      if (!ec && !more) stop_writing_locked();
    }
    if (ec) return finish(ec);
    if (more) write_queued();
  }

  // From here on the socket may be closed: no thread writes to it any more.
  void seal() override {
    std::lock_guard<std::mutex> fd_lock(fd_mutex_);
    std::lock_guard<std::mutex> lock(out_mutex_);
    sealed_ = true;
  }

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
    ws_.async_close(close_code_, [self = shared()](error_code ec) {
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
    Context::after_hub([self = shared()] {
      net::post(self->ws_.get_executor(), [self] {
        self->here();
        self->seal();
        error_code ignored;
        self->ws_.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
        self->ws_.next_layer().socket().close(ignored);
        self->finish(net::error::operation_aborted);
      });
    });
  }

  void finish(error_code ec) {
    if (done_) return;
    here();
    done_ = true;
    stop_deadline();
    bool was_connected = hub.connected;
    std::uint64_t id = hub.id;
    std::size_t online = ctx_.broker().disconnect(*this);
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
      ctx_.log().error(line);
    else
      ctx_.log().event(line);
    seal();
    error_code ignored;
    ws_.next_layer().socket().close(ignored);
  }

  Context& ctx_;
  websocket::stream<WireLayer> ws_;
  std::unique_ptr<Slot> slot_;
  std::string in_;
  std::optional<net::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>> in_buf_;
  http::request<http::string_body> req_;
  std::uint64_t bad_ = 0;
  net::steady_timer deadline_;  // own thread only, like the two below
  bool deadline_armed_ = false;
  std::atomic<std::int64_t> unfinished_since_ms_{0};  // 0 while no message is begun
  bool done_ = false;
  std::vector<net::const_buffer> buffers_;  // the writing turn's: the write under way
  std::array<std::array<unsigned char, 10>, kMaxBuffers / 4> headers_;

  // Held by a write from another thread, and by whoever seals the socket
  // before closing it, so no write can reach a closed (or reused) descriptor.
  std::mutex fd_mutex_;
  bool sealed_ = false;  // guarded by both mutexes

  std::mutex out_mutex_;  // guards what deliver() touches
  std::deque<Outgoing> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t queued_own_ = 0;    // the heads and tails in queued_bytes_
  std::size_t incoming_ = 0;      // the message being received
  std::size_t front_offset_ = 0;  // bytes of the front message already sent
  std::size_t in_flight_ = 0;     // messages in the write under way
  std::function<void()> drained_;
  const char* kick_reason_ = nullptr;
  websocket::close_code close_code_ = websocket::close_code::going_away;
  bool writing_ = false;  // a write is posted or under way
  bool holding_ = true;   // until the handshake is done
  bool closing_ = false;
};

}  // namespace

void start_websocket(Context& ctx, tcp::socket&& socket, std::unique_ptr<Slot> slot,
                     http::request<http::string_body> req) {
  std::make_shared<WsSession>(ctx, std::move(socket), std::move(slot))->run(std::move(req));
}

}  // namespace velocrin::relay
