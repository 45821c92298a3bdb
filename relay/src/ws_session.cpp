#include "ws_session.h"

#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "bodies.h"
#include "http_session.h"
#include "wire.h"
#include "ws_frames.h"

namespace velocrin::relay {
namespace {

class WsSession;

// At most this many buffers (four per message) go to one system call.
constexpr std::size_t kMaxBuffers = 64;
// What one socket may read and hand on in one turn: every ready socket of a
// loop gets its turn before any gets a second, however much one of them sends.
constexpr std::size_t kTurnBytes = 64 * 1024;
constexpr std::size_t kTurnMessages = 8;
// A peer silent this long is pinged, and closed when silent twice as long.
constexpr std::int64_t kIdlePingMs = 150'000;
// A closing handshake the peer does not finish ends this long after ours.
constexpr std::int64_t kCloseWaitMs = 5'000;
// What one room membership makes the relay hold (the room's entry, the
// member's nick and place), counted against the memory bound.
constexpr std::size_t kMembershipBytes = 2048;

// Per loop, its connections' sockets in an epoll set of its own, each added
// once, edge-triggered; the loop waits on that set as one descriptor. A
// socket read dry waits for its next edge as it is, where a wait of the
// loop's reactor would re-arm it with a system call every time. It holds
// its sockets' connections, as a wait would, and lives while its own wait
// or a pass over it is due: while a socket is in it.
class Watch : public std::enable_shared_from_this<Watch> {
 public:
  Watch(net::io_context& loop, int set) : set_(loop, set) {}

  // On the loop's thread, both.
  bool add(int fd, const std::shared_ptr<WsSession>& s, std::uint32_t& slot) {
    if (free_.empty()) {
      free_.push_back(static_cast<std::uint32_t>(sessions_.size()));
      sessions_.emplace_back();
    }
    slot = free_.back();
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u32 = slot;
    if (::epoll_ctl(set_.native_handle(), EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    free_.pop_back();
    sessions_[slot] = s;
    if (++watched_ == 1 && !armed_) arm();
    return true;
  }
  void remove(int fd, std::uint32_t slot) {
    epoll_event ev{};
    ::epoll_ctl(set_.native_handle(), EPOLL_CTL_DEL, fd, &ev);
    sessions_[slot].reset();
    free_.push_back(slot);
    if (--watched_ == 0 && armed_) set_.cancel();
  }

 private:
  void arm() {
    armed_ = true;
    set_.async_wait(net::posix::stream_descriptor::wait_read, [self = shared_from_this()](error_code ec) {
      self->armed_ = false;
      if (!ec) return self->pass();
      // Given up with the last socket, and a new one came before this ran.
      if (ec == net::error::operation_aborted && self->watched_ > 0) self->arm();
    });
  }

  // Every socket that has input gets one turn; a full set of events may
  // have more behind it, which the next pass takes after the loop's other
  // handlers.
  void pass();

  net::posix::stream_descriptor set_;
  std::array<epoll_event, 256> events_;
  std::vector<std::shared_ptr<WsSession>> sessions_;  // by slot
  std::vector<std::uint32_t> free_;
  std::size_t watched_ = 0;
  bool armed_ = false;
};

// Per loop thread, what one round of handlers collected: the records read,
// handed to the broker together, and the connections that got frames,
// written by this thread once the round's other handlers have run. A socket
// that gets several frames in a round gets them in one system call, no
// frame waits for its receiver's loop to wake up, and the broker reads its
// clock and runs its retention once a round instead of once a record. The
// read buffer and the write's buffer list are the loop's too, not each
// connection's.
struct Round {
  net::io_context* loop = nullptr;  // the one loop this thread runs
  Context* ctx = nullptr;
  bool posted = false;
  std::vector<Received> records;
  std::vector<Received> handling;  // the batch at the broker, kept for its capacity
  std::vector<std::shared_ptr<WsSession>> due;
  std::vector<std::shared_ptr<WsSession>> writing;  // likewise
  std::unique_ptr<char[]> read_buf;
  std::array<iovec, kMaxBuffers> iov;
  std::array<std::array<unsigned char, 10>, kMaxBuffers / 4> headers;
  std::vector<std::weak_ptr<WsSession>> sessions;  // for tick_websockets()
  std::weak_ptr<Watch> watch;
};
thread_local Round round;

class WsSession : public Session, public Peer, private FrameSink {
 public:
  WsSession(Context& ctx, tcp::socket&& socket, std::unique_ptr<Slot> slot)
      : Session(ctx.registry()),
        ctx_(ctx),
        socket_(std::move(socket)),
        slot_(std::move(slot)),
        reader_(ctx.opts().limits.max_frame) {}

  ~WsSession() override { ctx_.registry()->held -= incoming_ + queued_own_ + kernel_unsent_ + memberships_; }

  void run(const http::request<http::string_body>& req) {
    enlist();
    slot_->bind(weak_from_this());
    here();
    Upgrade up = upgrade_answer(req);
    {
      std::lock_guard<std::mutex> lock(out_mutex_);
      push_raw_locked(std::move(up.answer));
    }
    if (up.refusal) {
      ctx_.log().event("handshake failed " + slot_->addr() + ": " + up.refusal);
      done_ = true;
      stop_holding();  // the refusal still goes out
      after_drain([self = shared()] { self->close_socket(); });
      return;
    }
    if (ctx_.stopping()) {
      {
        std::lock_guard<std::mutex> lock(out_mutex_);
        closing_ = true;
        send_close_locked(close_code_);
      }
      stop_holding();
      after_drain([self = shared()] { self->close_and_finish(websocket::error::closed); });
      return;
    }
    slot_->settle();
    ctx_.broker().connect(*this, [self = shared()](std::size_t online) {
      net::dispatch(self->socket_.get_executor(), [self, online] { self->counted(online); });
    });
  }

  // Called with the room's shard locked, from whichever loop handles the
  // record, and that loop also writes it; or from the Redis broker's thread,
  // which leaves the writing to the socket's own loop.
  void deliver(const FramePtr& frame) override {
    std::lock_guard<std::mutex> lock(out_mutex_);
    if (closing_) return;
    push_locked(Outgoing{frame, false});
  }

  // The round's work: its records at the broker, then its writes.
  static void run_round() {
    while (!round.records.empty() || !round.due.empty()) {
      if (!round.records.empty()) hand_to_broker();
      round.writing.swap(round.due);
      for (auto& s : round.writing) s->write_direct(false);
      round.writing.clear();
    }
    round.posted = false;
  }

  static void hand_to_broker() {
    round.handling.swap(round.records);
    auto& batch = round.handling;
    round.ctx->broker().receive(batch);
    for (Received& r : batch) {
      auto& s = static_cast<WsSession&>(*r.from);
      if (r.verdict == Verdict::bad_record) s.note_bad(r.frame ? r.reason : std::string("binary frame"));
      s.count_memberships();
    }
    batch.clear();
  }

  static void post_round() {
    if (round.posted) return;
    round.posted = true;
    net::post(*round.loop, &WsSession::run_round);
  }

  // On the own loop's thread.
  void tick(std::int64_t now) {
    if (done_) return;
    const Limits& l = ctx_.opts().limits;
    if (close_sent_ms_ > 0 && now - close_sent_ms_ > kCloseWaitMs) return close_and_finish(beast::error::timeout);
    const std::int64_t began = began_ms_.load(std::memory_order_relaxed);
    if (began > 0 && now - began > l.message_time_ms) return kick("unfinished message");
    if (now - last_in_ms_ > 2 * kIdlePingMs) return close_and_finish(beast::error::timeout);
    if (now - last_in_ms_ > kIdlePingMs && !pinged_) {
      pinged_ = true;
      std::lock_guard<std::mutex> lock(out_mutex_);
      if (!closing_) push_raw_locked(control_frame(Control::ping, {}));
    }
    tick_kernel();
  }

  bool finished() const { return done_; }

  void stop() override {
    net::post(socket_.get_executor(), [self = shared()] { self->stop_here(); });
  }

  void stop_failing() override {
    net::post(socket_.get_executor(), [self = shared()] {
      self->close_code_ = 1011;
      self->stop_here();
    });
  }

  Holding holding() override {
    std::lock_guard<std::mutex> lock(out_mutex_);
    const std::int64_t since = began_ms_.load(std::memory_order_relaxed);
    const std::size_t rest = queued_bytes_ + kernel_unsent_ + memberships_;
    if (since == 0) return {0, 0, incoming_ + rest};
    return {incoming_, since, rest};
  }

  void kick(const char* why) override {
    std::lock_guard<std::mutex> lock(out_mutex_);
    if (!kick_reason_) kick_locked(why);
  }

 private:
  // A queued message: a relayed record still to be framed, or bytes that
  // are whole already (the handshake's answer, control frames).
  struct Outgoing {
    FramePtr frame;
    bool raw;
  };

  std::shared_ptr<WsSession> shared() { return std::static_pointer_cast<WsSession>(shared_from_this()); }

  void push_raw_locked(std::string bytes) {
    push_locked(Outgoing{std::make_shared<const Frame>(std::move(bytes)), true});
  }

  void push_locked(Outgoing out) {
    if (kick_reason_) return;
    count_queued_locked(*out.frame, true);
    queue_.push_back(std::move(out));
    if (over_queue_bound_locked()) {
      kick_locked("slow reader");
      return;
    }
    ctx_.check_memory();
    if (!writing_ && !holding_) start_writing_locked();
  }

  // The relay's queue and what the kernel holds unsent, together: a reader
  // that does not read is closed once they pass the bound, however much of
  // it the kernel took.
  bool over_queue_bound_locked() const {
    const Limits& l = ctx_.opts().limits;
    return queued_bytes_ + kernel_unsent_ > l.queue_bytes || queue_.size() - head_ > l.queue_frames;
  }

  // A queued frame counts whole against this socket's bounds, but only its
  // own head and tail against the relay's memory: its body is a shared
  // Body, counted once however many queues hold it.
  void count_queued_locked(const Frame& f, bool in) {
    const std::size_t own = f.head().size() + f.tail().size();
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

  // The rooms this socket is in, for the memory bound; on the own loop,
  // which alone changes them. (With Redis they are kept there.)
  void count_memberships() {
    const std::size_t now = state.rooms.size() * kMembershipBytes;
    std::lock_guard<std::mutex> lock(out_mutex_);
    ctx_.registry()->held += now - memberships_;
    memberships_ = now;
  }

  // What the kernel holds unsent (or unacknowledged) for this socket,
  // asked when the socket does not take all it is given: a reader that
  // stops reading holds the kernel's buffer too, and that counts against
  // its own queue bound and the memory bound. The send buffer is small
  // (--send-buffer), so a reader that reads is far below the bound with it.
  void count_kernel_locked() {
    int unsent = 0;
    if (ioctl(socket_.native_handle(), SIOCOUTQ, &unsent) != 0 || unsent < 0) unsent = 0;
    ctx_.registry()->held += static_cast<std::size_t>(unsent) - kernel_unsent_;
    kernel_unsent_ = static_cast<std::size_t>(unsent);
    if (!kick_reason_ && over_queue_bound_locked()) return kick_locked("slow reader");
    ctx_.check_memory();
  }

  // On the clock, what writes the socket took whole left in the kernel,
  // which a reader that never reads holds as long as it likes; asked only
  // of sockets written to since, or that held some: one call a tick.
  void tick_kernel() {
    std::lock_guard<std::mutex> lock(out_mutex_);
    if (kick_reason_ || !(sent_since_tick_ || kernel_unsent_ > 0)) return;
    sent_since_tick_ = false;
    count_kernel_locked();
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
    if (!round.loop) {
      net::post(socket_.get_executor(), [self = shared()] { self->write_direct(true); });
      return;
    }
    round.due.push_back(shared());
    post_round();
  }

  // Which loop this thread runs; set by every handler that may queue frames.
  void here() { round.loop = &static_cast<net::io_context&>(net::query(socket_.get_executor(), net::execution::context)); }

  // The handshake's answer waits until the connection is counted, so a
  // client that has its answer is already in every count.
  void stop_holding() {
    std::lock_guard<std::mutex> lock(out_mutex_);
    holding_ = false;
    if (!writing_ && queue_.size() > head_) start_writing_locked();
  }

  // Drops what has not started to leave: a message cut in half would
  // garble every frame after it.
  void drop_unsent_locked() {
    const std::size_t keep = head_ + (front_offset_ > 0 ? 1 : 0);
    while (queue_.size() > keep) {
      count_queued_locked(*queue_.back().frame, false);
      queue_.pop_back();
    }
  }

  void counted(std::size_t online) {
    here();
    stop_holding();
    ctx_.log().event("connect #" + std::to_string(state.id) + " " + slot_->addr() + " online=" + std::to_string(online));
    last_in_ms_ = wall_ms();
    round.sessions.push_back(shared());
    auto watch = round.watch.lock();
    if (!watch) {
      const int set = ::epoll_create1(EPOLL_CLOEXEC);
      if (set < 0) return finish(error_code(errno, net::error::get_system_category()));
      watch = std::make_shared<Watch>(*round.loop, set);
      round.watch = watch;
    }
    if (!watch->add(socket_.native_handle(), shared(), watch_slot_))
      return finish(error_code(errno, net::error::get_system_category()));
    watch_ = watch;
  }

 public:
  // One turn: what the socket holds, up to the turn's budget, read into the
  // loop's buffer and every frame in it handled there, up to the turn's
  // messages; what is left of the read waits with the socket for its next
  // turn. That comes after every other socket of the loop that is ready
  // has had its own.
  void on_readable() {
    if (done_ || peer_closed_) return;
    here();
    char* data;
    std::size_t n;
    const bool carried = !carry_.empty();
    if (carried) {
      data = carry_.data();
      n = carry_.size();
    } else {
      if (!round.read_buf) round.read_buf = std::make_unique<char[]>(kTurnBytes);
      ssize_t got;
      do got = ::recv(socket_.native_handle(), round.read_buf.get(), kTurnBytes, MSG_DONTWAIT);
      while (got < 0 && errno == EINTR);
      // Read dry: the next edge brings it back.
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (got < 0) return finish(error_code(errno, net::error::get_system_category()));
      if (got == 0) return finish(net::error::eof);
      data = round.read_buf.get();
      n = static_cast<std::size_t>(got);
      last_in_ms_ = wall_ms();
      pinged_ = false;
    }
    turn_messages_ = 0;
    std::size_t used = 0;
    const WsFault fault = reader_.feed(data, n, *this, used);
    if (carried)
      carry_.erase(0, used);
    else if (used < n)
      carry_.assign(data + used, n - used);
    if (carry_.empty()) std::string().swap(carry_);
    count_incoming(reader_.holding() + (carry_.empty() ? 0 : carry_.capacity()));
    if (fault != WsFault::none) return fail(fault);
    if (done_) return;
    if (!reader_.mid_message())
      began_ms_.store(0, std::memory_order_relaxed);
    else if (began_ms_.load(std::memory_order_relaxed) == 0)
      began_ms_.store(last_in_ms_, std::memory_order_relaxed);
    if (peer_closed_) return;
    // A read that filled the buffer may have left more in the socket, and
    // so may one whose edge came while the turn only handled what was
    // carried: no edge would tell.
    if (carry_.empty() && !carried && n < kTurnBytes) return;
    turn_posted_ = true;
    net::post(socket_.get_executor(), [self = shared()] {
      self->turn_posted_ = false;
      self->on_readable();
    });
  }

  // The socket has input; a turn already due takes it.
  void on_edge() {
    if (!turn_posted_) on_readable();
  }

 private:
  bool on_message(bool is_text, std::string text) override {
    if (is_closing()) return true;
    slot_->touch();
    round.ctx = &ctx_;
    if (!is_text) {
      round.records.push_back(Received{shared(), BadRecord{}, nullptr, Verdict::accepted, {}});
    } else {
      // A small message gets an exact-fit string, so a stored packet does
      // not pin a larger buffer.
      Body frame = text.size() <= 64 * 1024 && text.capacity() > text.size() + text.size() / 8 + 32
                       ? make_body(std::string_view(text))
                       : make_body(std::move(text));
      ClientRecord rec = parse_record(*frame);
      round.records.push_back(Received{shared(), std::move(rec), std::move(frame), Verdict::accepted, {}});
    }
    post_round();
    return ++turn_messages_ < kTurnMessages;
  }

  // A ping costs a token like a record: answering a flood of them is work
  // too. The bucket is only ever touched on the own loop's thread.
  void on_ping(std::string_view payload) override {
    if (!ctx_.broker().take_control_token(*this)) return;
    std::lock_guard<std::mutex> lock(out_mutex_);
    if (!closing_) push_raw_locked(control_frame(Control::pong, payload));
  }

  // The peer's close is answered with its own code; once that has left the
  // socket is closed.
  void on_close(std::uint16_t code, std::string_view) override {
    peer_closed_ = true;
    end_after_round(code);
  }

  // A frame the connection cannot go on after: the close code says why, and
  // the socket is closed once that has left.
  void fail(WsFault fault) {
    fault_ = fault;
    end_after_round(static_cast<std::uint16_t>(fault));
  }

  // The records read before the close still get their answers: the close
  // goes out after this round's turn at the broker.
  void end_after_round(std::uint16_t code) {
    net::post(socket_.get_executor(), [self = shared(), code] {
      {
        std::lock_guard<std::mutex> lock(self->out_mutex_);
        self->closing_ = true;
        if (self->close_sent_ms_ == 0) self->send_close_locked(code);
      }
      self->after_drain([self] { self->close_and_finish(websocket::error::closed); });
    });
  }

  void send_close_locked(std::uint16_t code) {
    close_sent_ms_ = wall_ms();
    push_raw_locked(close_frame(code));
  }

  // The relay ends the connection: what is already leaving goes, then the
  // close frame; the peer's answer, or the end of its stream, ends it.
  void stop_here() {
    here();
    {
      std::lock_guard<std::mutex> lock(out_mutex_);
      if (closing_) return;
      closing_ = true;
      drop_unsent_locked();
      send_close_locked(close_code_);
    }
    if (done_) return;
    after_drain([self = shared()] {
      if (self->done_ || self->peer_closed_) return;
      error_code ignored;
      self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  void note_bad(const std::string& reason) {
    // The first one is logged, the rest only counted: a broken client must
    // not fill the log, nor must many of them.
    if (bad_++ == 0)
      ctx_.log().error_of_kind("dropped a record: " + reason, "#" + std::to_string(state.id) + " dropped a record: " + reason,
                               wall_ms());
  }

  bool is_closing() {
    std::lock_guard<std::mutex> lock(out_mutex_);
    return closing_;
  }

  // Gathers the front of the queue into the thread's buffer list for one
  // system call, or stops writing when there is nothing left. The messages
  // stay queued (alive) until they have left.
  bool gather_locked(std::size_t& count, std::size_t& total) {
    count = 0;
    total = 0;
    if (queue_.size() == head_) {
      stop_writing_locked();
      return false;
    }
    auto add = [&](const void* p, std::size_t n) {
      round.iov[count].iov_base = const_cast<void*>(p);
      round.iov[count].iov_len = n;
      ++count;
      total += n;
    };
    std::size_t skip = front_offset_;
    std::size_t framed = 0;
    for (std::size_t i = head_; i < queue_.size() && count + 4 <= kMaxBuffers; ++i) {
      const Outgoing& o = queue_[i];
      const Frame& f = *o.frame;
      const std::size_t start = count;
      if (!o.raw) {
        auto& h = round.headers[framed++];
        add(h.data(), text_frame_header(f.size(), h));
      }
      add(f.head().data(), f.head().size());
      add(f.body().data(), f.body().size());
      add(f.tail().data(), f.tail().size());
      // The front message may be partly sent already.
      for (std::size_t b = start; b < count && skip > 0; ++b) {
        const std::size_t cut = std::min(skip, round.iov[b].iov_len);
        round.iov[b].iov_base = static_cast<char*>(round.iov[b].iov_base) + cut;
        round.iov[b].iov_len -= cut;
        total -= cut;
        skip -= cut;
      }
    }
    return true;
  }

  // Takes the `n` bytes that left off the queue.
  void consume_locked(std::size_t n) {
    while (n > 0 && head_ < queue_.size()) {
      const Outgoing& o = queue_[head_];
      const std::size_t whole = o.frame->size() + (o.raw ? 0 : frame_header_size(o.frame->size()));
      const std::size_t left = whole - front_offset_;
      if (n < left) {
        front_offset_ += n;
        break;
      }
      n -= left;
      front_offset_ = 0;
      count_queued_locked(*o.frame, false);
      queue_[head_++].frame.reset();
    }
    if (head_ == queue_.size()) {
      head_ = 0;
      queue_.clear();
      // A burst's queue is not kept by an idle socket.
      if (queue_.capacity() > 16) std::vector<Outgoing>().swap(queue_);
    }
  }

  // Writes the queue from whichever thread holds the writing turn, without
  // waiting: what the socket does not take at once is left to the
  // connection's own loop, which waits until the socket can take more.
  void write_direct(bool own) {
    int failed = 0;
    {
      std::lock_guard<std::mutex> fd_lock(fd_mutex_);
      for (;;) {
        std::size_t count, total;
        {
          std::lock_guard<std::mutex> lock(out_mutex_);
          if (sealed_) return stop_writing_locked();
          if (!gather_locked(count, total)) return;
        }
        msghdr msg{};
        msg.msg_iov = round.iov.data();
        msg.msg_iovlen = count;
        const ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        const int err = errno;
        std::lock_guard<std::mutex> lock(out_mutex_);
        if (n < 0 && err != EAGAIN && err != EWOULDBLOCK) {
          // Reported by the own loop, which alone may close the socket.
          if (!own) return post_write_locked();
          failed = err;
          stop_writing_locked();
          break;
        }
        if (n > 0) {
          consume_locked(static_cast<std::size_t>(n));
          sent_since_tick_ = true;
        }
        if (n <= 0 || static_cast<std::size_t>(n) < total) {
          count_kernel_locked();
          return wait_writable_locked();
        }
        if (kernel_unsent_ > 0) count_kernel_locked();
      }
    }
    finish(error_code(failed, net::error::get_system_category()));
  }

  void post_write_locked() {
    net::post(socket_.get_executor(), [self = shared()] { self->write_direct(true); });
  }

  // The own loop waits until the socket takes more.
  void wait_writable_locked() {
    net::dispatch(socket_.get_executor(), [self = shared()] {
      self->socket_.async_wait(tcp::socket::wait_write, [self](error_code ec) {
        if (!ec) return self->write_direct(true);
        {
          std::lock_guard<std::mutex> lock(self->out_mutex_);
          self->stop_writing_locked();
        }
        self->finish(ec);
      });
    });
  }

  // Runs `then` on the connection's thread once the queue is empty.
  void after_drain(std::function<void()> then) {
    {
      std::lock_guard<std::mutex> lock(out_mutex_);
      if (writing_) {
        drained_ = std::move(then);
        return;
      }
    }
    then();
  }

  // From here on the socket may be closed: no thread writes to it any more.
  void seal() {
    std::lock_guard<std::mutex> fd_lock(fd_mutex_);
    std::lock_guard<std::mutex> lock(out_mutex_);
    sealed_ = true;
  }

  // On the own loop, before the socket closes.
  void unwatch() {
    if (auto watch = watch_.lock()) watch->remove(socket_.native_handle(), watch_slot_);
    watch_.reset();
  }

  void close_socket() {
    seal();
    unwatch();
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  void close_and_finish(error_code ec) {
    if (done_) return;
    close_socket();
    finish(ec);
  }

  // The queue is empty (or the socket is gone): whoever waits for that, a
  // closing handshake's teardown, goes on.
  void stop_writing_locked() {
    writing_ = false;
    if (drained_) {
      auto then = std::move(drained_);
      drained_ = nullptr;
      net::post(socket_.get_executor(), std::move(then));
    }
  }

  // A slow reader is closed at once, without the courtesy of a close frame:
  // that frame would wait behind everything it failed to read. It is reset,
  // so the kernel drops what it holds unsent too instead of keeping it, for
  // minutes, for a peer that does not read. The socket itself is only
  // touched on its own thread.
  void kick_locked(const char* why) {
    kick_reason_ = why;
    closing_ = true;
    drop_unsent_locked();
    Context::after_hub([self = shared()] {
      net::post(self->socket_.get_executor(), [self] {
        self->here();
        error_code ignored;
        self->socket_.set_option(net::socket_base::linger(true, 0), ignored);
        self->close_and_finish(net::error::operation_aborted);
      });
    });
  }

  void finish(error_code ec) {
    if (done_) return;
    here();
    done_ = true;
    unwatch();
    bool was_connected = state.connected;
    std::uint64_t id = state.id;
    std::size_t online = ctx_.broker().disconnect(*this);
    const char* kicked;
    {
      std::lock_guard<std::mutex> lock(out_mutex_);
      closing_ = true;
      kicked = kick_reason_;
    }
    if (!was_connected) return;
    std::string why = kicked ? kicked : fault_ == WsFault::too_big ? "message too big"
                                      : fault_ == WsFault::bad_utf8 ? "text not UTF-8"
                                      : fault_ == WsFault::protocol ? "protocol error"
                                      : ec == websocket::error::closed ? "closed" : ec.message();
    std::string line = "close #" + std::to_string(id) + " " + slot_->addr() + " (" + why + ")";
    if (bad_ > 0) line += " dropped=" + std::to_string(bad_);
    line += " online=" + std::to_string(online);
    // A peer that vanishes is ordinary; only the relay's own refusals and
    // surprises are errors.
    const bool ordinary = !ec || ec == websocket::error::closed || ec == net::error::operation_aborted ||
                          ec == net::error::eof || ec == beast::error::timeout || ec == net::error::connection_reset ||
                          ec == net::error::broken_pipe || ec == net::error::not_connected;
    if (kicked || fault_ != WsFault::none || !ordinary)
      ctx_.log().error_of_kind("close (" + why + ")", line, wall_ms());
    else
      ctx_.log().event(line);
    close_socket();
  }

  Context& ctx_;
  tcp::socket socket_;
  std::unique_ptr<Slot> slot_;
  FrameReader reader_;  // own thread only, like the fields down to the mutexes
  std::string carry_;   // read, not yet handled: for the next turn
  std::weak_ptr<Watch> watch_;  // while the socket is in its loop's set
  std::uint32_t watch_slot_ = 0;
  bool turn_posted_ = false;
  std::size_t turn_messages_ = 0;
  std::uint64_t bad_ = 0;
  std::int64_t last_in_ms_ = 0;
  // Of the message under way, 0 when none; read by the memory bound from any loop.
  std::atomic<std::int64_t> began_ms_{0};
  WsFault fault_ = WsFault::none;
  bool done_ = false;
  bool pinged_ = false;
  bool peer_closed_ = false;
  std::uint16_t close_code_ = 1001;  // going away

  // Held by a write from another thread, and by whoever seals the socket
  // before closing it, so no write can reach a closed (or reused) descriptor.
  std::mutex fd_mutex_;
  bool sealed_ = false;  // guarded by both mutexes

  std::mutex out_mutex_;  // guards what deliver() touches
  std::vector<Outgoing> queue_;  // from head_ on
  std::size_t head_ = 0;
  std::size_t queued_bytes_ = 0;
  std::size_t queued_own_ = 0;    // the heads and tails in queued_bytes_
  std::size_t incoming_ = 0;      // the message being received
  std::size_t kernel_unsent_ = 0; // in the kernel's send buffer, when last asked
  bool sent_since_tick_ = false;  // so the tick asks what the kernel holds
  std::size_t memberships_ = 0;   // kMembershipBytes a room
  std::size_t front_offset_ = 0;  // bytes of the front message already sent
  std::int64_t close_sent_ms_ = 0;
  std::function<void()> drained_;
  const char* kick_reason_ = nullptr;
  bool writing_ = false;  // a write is posted or under way
  bool holding_ = true;   // until the handshake is done
  bool closing_ = false;
};

void Watch::pass() {
  const auto self = shared_from_this();
  int n;
  do n = ::epoll_wait(set_.native_handle(), events_.data(), static_cast<int>(events_.size()), 0);
  while (n < 0 && errno == EINTR);
  for (int i = 0; i < n; ++i)
    // Copied: the turn may end the connection and free its slot.
    if (auto s = sessions_[events_[static_cast<std::size_t>(i)].data.u32]) s->on_edge();
  if (n == static_cast<int>(events_.size()))
    net::post(set_.get_executor(), [self] { self->pass(); });
  else if (watched_ > 0 && !armed_)
    arm();
}

}  // namespace

void start_websocket(Context& ctx, tcp::socket&& socket, std::unique_ptr<Slot> slot,
                     const http::request<http::string_body>& req) {
  std::make_shared<WsSession>(ctx, std::move(socket), std::move(slot))->run(req);
}

void tick_websockets() {
  const std::int64_t now = wall_ms();
  auto& all = round.sessions;
  for (std::size_t i = 0; i < all.size();) {
    auto s = all[i].lock();
    if (!s || s->finished()) {
      all[i] = std::move(all.back());
      all.pop_back();
      continue;
    }
    s->tick(now);
    ++i;
  }
}

}  // namespace velocrin::relay
