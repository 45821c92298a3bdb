// relay-load: opens N WebSockets to a relay on loopback, pairs them into
// rooms of two and keeps a fixed number of small packets in flight in each
// direction (closed loop: a delivery lets its sender send the next one).
// Prints one JSON line: delivered packets per second, latency percentiles,
// the sockets that got nothing while measuring,
// and, given the relay's pid, its memory per idle connection and its CPU.
#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

struct Config {
  std::string host = "127.0.0.1";
  unsigned short port = 8080;
  // Several relay nodes: a room's two members go to two neighbouring ones.
  std::vector<unsigned short> ports;
  int sockets = 1000;
  int window = 4;  // packets in flight per direction
  int threads = 4;
  double warmup_s = 1;
  double seconds = 5;
  int pid = 0;
  std::string label = "relay";
};

std::int64_t now_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

std::atomic<int> g_joined{0};
std::atomic<int> g_failed{0};
std::atomic<bool> g_sending{false};
std::atomic<bool> g_measuring{false};

struct Worker {
  net::io_context ioc{1};
  std::vector<std::uint32_t> latencies_us;  // while measuring
  std::uint64_t delivered = 0;
};

// The packet a messenger sends for a short text, with the send time as seq.
std::string packet_text(const std::string& room, std::int64_t seq) {
  static const std::string payload =
      R"({"iv":"8f2c41d09ab3e6f7c1d2e3f4","ct":")" + std::string(96, 'a') + R"(","type":"text"})";
  return R"({"type":"packet","chatHash":")" + room + R"(","seq":)" + std::to_string(seq) + R"(,"payload":)" +
         payload + "}";
}

// One client socket. The WebSocket is spoken by hand: the load tool must
// cost far less per packet than the relay it measures, so every packet it
// reads in one go is parsed in place and every packet it sends in one round
// of handlers leaves in one write.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  std::uint64_t heard = 0;  // packets this socket got while measuring
  Conn(Worker& w, std::string room) : w_(w), socket_(w.ioc), room_(std::move(room)) {}
  Conn* partner = nullptr;

  void start(const tcp::endpoint& ep, const std::string& host) {
    host_ = host + ":" + std::to_string(ep.port());
    socket_.async_connect(ep, [self = shared_from_this()](error_code ec) {
      if (ec) return self->fail();
      error_code nd;
      self->socket_.set_option(tcp::no_delay(true), nd);
      self->handshake();
    });
  }

  void send_packet() { send(packet_text(room_, now_us())); }

  void close() {
    error_code ignored;
    socket_.close(ignored);
  }

 private:
  void fail() {
    if (!failed_) ++g_failed;
    failed_ = true;
  }

  void handshake() {
    out_ = "GET / HTTP/1.1\r\nHost: " + host_ +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    net::async_write(socket_, net::buffer(out_), [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->fail();
      self->out_.clear();
      self->read_answer();
    });
  }

  void read_answer() {
    net::async_read_until(socket_, net::dynamic_buffer(in_), "\r\n\r\n",
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            if (ec || self->in_.rfind("HTTP/1.1 101", 0) != 0) return self->fail();
                            self->in_.erase(0, n);
                            self->send(R"({"type":"join","chatHash":")" + self->room_ + R"(","nick":"bench"})");
                            self->parse();
                            self->read();
                          });
  }

  // Appends one masked text frame; the write goes out after the handlers
  // now running, with whatever else they queue.
  void send(const std::string& text) {
    const std::size_t n = text.size();
    out_.push_back(static_cast<char>(0x81));
    if (n < 126) {
      out_.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xFFFF) {
      out_.push_back(static_cast<char>(0x80 | 126));
      out_.push_back(static_cast<char>(n >> 8));
      out_.push_back(static_cast<char>(n));
    } else {
      out_.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; --i) out_.push_back(static_cast<char>(static_cast<std::uint64_t>(n) >> (8 * i)));
    }
    out_.append(kMask, 4);
    for (std::size_t i = 0; i < n; ++i) out_.push_back(static_cast<char>(text[i] ^ kMask[i % 4]));
    if (!write_posted_ && !writing_) {
      write_posted_ = true;
      net::post(socket_.get_executor(), [self = shared_from_this()] {
        self->write_posted_ = false;
        self->write();
      });
    }
  }

  void write() {
    if (writing_ || out_.empty()) return;
    writing_ = true;
    sending_.swap(out_);
    net::async_write(socket_, net::buffer(sending_), [self = shared_from_this()](error_code ec, std::size_t) {
      self->writing_ = false;
      if (ec) return self->fail();
      self->sending_.clear();
      self->write();
    });
  }

  void read() {
    const std::size_t have = in_.size();
    in_.resize(have + 64 * 1024);
    socket_.async_read_some(net::buffer(in_.data() + have, 64 * 1024),
                            [self = shared_from_this(), have](error_code ec, std::size_t n) {
                              self->in_.resize(have + n);
                              if (ec) return self->fail();
                              self->parse();
                              self->read();
                            });
  }

  // Takes every whole frame out of in_ (server frames are never masked).
  void parse() {
    std::size_t at = 0;
    while (in_.size() - at >= 2) {
      const auto* p = reinterpret_cast<const unsigned char*>(in_.data() + at);
      const int opcode = p[0] & 0x0F;
      std::size_t len = p[1] & 0x7F, head = 2;
      if (len == 126) {
        if (in_.size() - at < 4) break;
        len = (std::size_t{p[2]} << 8) | p[3];
        head = 4;
      } else if (len == 127) {
        if (in_.size() - at < 10) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
        head = 10;
      }
      if (in_.size() - at < head + len) break;
      if (opcode == 1) on_message(std::string_view(in_.data() + at + head, len));
      at += head + len;
    }
    in_.erase(0, at);
  }

  void on_message(std::string_view text) {
    if (text.rfind(R"({"type":"packet")", 0) == 0) {
      auto at = text.find(R"("seq":)");
      std::int64_t seq = 0;
      if (at != std::string_view::npos) std::from_chars(text.data() + at + 6, text.data() + text.size(), seq);
      if (g_measuring.load(std::memory_order_relaxed)) {
        w_.latencies_us.push_back(static_cast<std::uint32_t>(std::max<std::int64_t>(0, now_us() - seq)));
        ++w_.delivered;
        ++heard;
      }
      if (g_sending.load(std::memory_order_relaxed) && partner) partner->send_packet();
    } else if (text.rfind(R"({"type":"joined")", 0) == 0) {
      ++g_joined;
    }
  }

  static constexpr char kMask[4] = {'\x5a', '\x13', '\x7e', '\x42'};

  Worker& w_;
  tcp::socket socket_;
  std::string room_;
  std::string host_;
  std::string in_;
  std::string out_;      // frames queued since the last write began
  std::string sending_;  // the write under way
  bool write_posted_ = false;
  bool writing_ = false;
  bool failed_ = false;
};

long rss_kib(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// utime + stime of a process, in seconds.
double cpu_s(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  if (fields.size() < 13) return -1;
  // Fields after the name start at "state" (3rd of the file): utime is 14th, stime 15th.
  double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::microseconds(static_cast<std::int64_t>(s * 1e6))); }

bool parse(int argc, char** argv, Config& c) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--host") c.host = v;
    else if (k == "--port") c.port = static_cast<unsigned short>(std::stoi(v));
    else if (k == "--ports") {
      std::istringstream list(v);
      for (std::string one; std::getline(list, one, ',');)
        c.ports.push_back(static_cast<unsigned short>(std::stoi(one)));
    }
    else if (k == "--sockets") c.sockets = std::stoi(v);
    else if (k == "--window") c.window = std::stoi(v);
    else if (k == "--threads") c.threads = std::stoi(v);
    else if (k == "--warmup") c.warmup_s = std::stod(v);
    else if (k == "--seconds") c.seconds = std::stod(v);
    else if (k == "--pid") c.pid = std::stoi(v);
    else if (k == "--label") c.label = v;
    else return false;
  }
  return (argc % 2) == 1 && c.sockets >= 2 && c.sockets % 2 == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  if (!parse(argc, argv, cfg)) {
    std::fprintf(stderr,
                 "usage: relay-load [--host H] [--port P | --ports P1,P2,...] [--sockets EVEN_N]\n"
                 "                  [--window W] [--threads T] [--warmup S] [--seconds S] [--pid RELAY_PID] [--label NAME]\n");
    return 2;
  }
  if (cfg.ports.empty()) cfg.ports.push_back(cfg.port);
  std::vector<tcp::endpoint> eps;
  for (auto port : cfg.ports) eps.emplace_back(net::ip::make_address(cfg.host), port);
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < cfg.threads; ++t) workers.push_back(std::make_unique<Worker>());

  const long rss_base = cfg.pid ? rss_kib(cfg.pid) : -1;
  std::vector<std::shared_ptr<Conn>> conns;
  conns.reserve(static_cast<std::size_t>(cfg.sockets));
  for (int i = 0; i < cfg.sockets; i += 2) {
    Worker& w = *workers[static_cast<std::size_t>((i / 2) % cfg.threads)];
    char room[17];
    std::snprintf(room, sizeof room, "%016x", 0x10000000u + static_cast<unsigned>(i / 2));
    auto a = std::make_shared<Conn>(w, room);
    auto b = std::make_shared<Conn>(w, room);
    a->partner = b.get();
    b->partner = a.get();
    conns.push_back(a);
    conns.push_back(b);
  }

  std::vector<std::thread> threads;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  for (auto& w : workers) guards.push_back(net::make_work_guard(w->ioc));
  for (auto& w : workers) threads.emplace_back([&w] { w->ioc.run(); });

  // Connect in batches so the listen backlog never overflows.
  const auto t_connect = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < conns.size(); ++i) {
    auto& c = conns[i];
    Worker& w = *workers[(i / 2) % workers.size()];
    const auto& ep = eps[(i / 2 + i % 2) % eps.size()];
    net::post(w.ioc, [c, ep, host = cfg.host] { c->start(ep, host); });
    if (i % 200 == 199)
      while (g_joined.load() + g_failed.load() + 400 < static_cast<int>(i)) sleep_s(0.001);
  }
  while (g_joined.load() + g_failed.load() < cfg.sockets) {
    sleep_s(0.005);
    if (std::chrono::steady_clock::now() - t_connect > std::chrono::seconds(60)) break;
  }
  if (g_failed.load() > 0 || g_joined.load() < cfg.sockets) {
    std::fprintf(stderr, "relay-load: %d of %d sockets joined, %d failed\n", g_joined.load(), cfg.sockets,
                 g_failed.load());
    for (auto& w : workers) w->ioc.stop();
    for (auto& t : threads) t.join();
    return 1;
  }
  sleep_s(1.0);  // let the relay settle before reading its memory
  const long rss_idle = cfg.pid ? rss_kib(cfg.pid) : -1;

  g_sending = true;
  for (std::size_t i = 0; i < conns.size(); ++i) {
    Worker& w = *workers[(i / 2) % workers.size()];
    net::post(w.ioc, [c = conns[i], win = cfg.window] {
      for (int k = 0; k < win; ++k) c->send_packet();
    });
  }
  sleep_s(cfg.warmup_s);
  const double cpu0 = cfg.pid ? cpu_s(cfg.pid) : 0;
  const auto t0 = std::chrono::steady_clock::now();
  g_measuring = true;
  sleep_s(cfg.seconds);
  g_measuring = false;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu1 = cfg.pid ? cpu_s(cfg.pid) : 0;
  const long rss_load = cfg.pid ? rss_kib(cfg.pid) : -1;
  g_sending = false;

  for (auto& w : workers) net::post(w->ioc, [&w] { w->ioc.stop(); });
  for (auto& t : threads) t.join();

  std::vector<std::uint32_t> all;
  std::uint64_t delivered = 0;
  for (auto& w : workers) {
    all.insert(all.end(), w->latencies_us.begin(), w->latencies_us.end());
    delivered += w->delivered;
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) -> double {
    if (all.empty()) return -1;
    return all[std::min(all.size() - 1, static_cast<std::size_t>(p * static_cast<double>(all.size())))] / 1000.0;
  };
  // Sockets that got nothing the whole time: a relay that is not fair to
  // every socket leaves some of them waiting while others go round.
  const auto silent = std::count_if(conns.begin(), conns.end(), [](const auto& c) { return c->heard == 0; });
  for (auto& c : conns) c->close();

  const double rate = static_cast<double>(delivered) / wall;
  std::printf(
      "{\"label\":\"%s\",\"sockets\":%d,\"window\":%d,\"delivered_per_s\":%.0f,\"p50_ms\":%.3f,\"p99_ms\":%.3f,\"max_ms\":%.3f,\"silent_sockets\":%ld,"
      "\"rss_base_kib\":%ld,\"rss_idle_kib\":%ld,\"rss_load_kib\":%ld,\"idle_bytes_per_conn\":%.0f,"
      "\"cpu_percent\":%.1f,\"cpu_us_per_delivery\":%.2f}\n",
      cfg.label.c_str(), cfg.sockets, cfg.window, rate, pct(0.50), pct(0.99), all.empty() ? -1.0 : all.back() / 1000.0,
      static_cast<long>(silent), rss_base, rss_idle, rss_load,
      cfg.pid ? static_cast<double>(rss_idle - rss_base) * 1024.0 / cfg.sockets : -1.0,
      cfg.pid ? 100.0 * (cpu1 - cpu0) / wall : -1.0,
      cfg.pid && delivered ? (cpu1 - cpu0) * 1e6 / static_cast<double>(delivered) : -1.0);
  std::fflush(stdout);
  // The sockets' handlers still sit in the stopped loops; nothing is left to
  // tidy that the process exit does not.
  std::_Exit(0);
}
