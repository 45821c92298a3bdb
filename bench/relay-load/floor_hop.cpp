// floor-hop: what one hop between two event loops costs on this machine,
// the floor under any relay's CPU per delivered packet. N TCP connections
// on loopback, one end of each in one epoll loop and the other end in a
// second loop on its own thread; each side answers every frame it reads
// with one frame back (a 232-byte frame, the size of a short text's
// record), WINDOW frames in flight per connection. A hop is one frame
// written by one loop and read by the other: a send, a receive and a
// wake-up. Prints one JSON line: hops per second and CPU per hop. Both
// ends are in this process, so N connections take 2N descriptors.
//
//   floor-hop [--sockets N] [--window W] [--seconds S]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kFrame = 232;
std::atomic<bool> g_stop{false};

double cpu_s() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One loop over its ends: what it reads is answered frame for frame.
void loop(const std::vector<int>& fds, std::atomic<std::uint64_t>& hops) {
  const int ep = epoll_create1(0);
  std::vector<std::size_t> partial(fds.size(), 0);
  for (std::size_t i = 0; i < fds.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
  }
  std::vector<char> in(64 * 1024);
  std::vector<char> out(64 * kFrame, 'x');
  epoll_event events[128];
  while (!g_stop.load(std::memory_order_relaxed)) {
    const int n = epoll_wait(ep, events, 128, 100);
    for (int e = 0; e < n; ++e) {
      const std::size_t i = events[e].data.u64;
      const ssize_t got = recv(fds[i], in.data(), in.size(), MSG_DONTWAIT);
      if (got <= 0) continue;
      const std::size_t bytes = partial[i] + static_cast<std::size_t>(got);
      const std::size_t frames = bytes / kFrame;
      partial[i] = bytes % kFrame;
      hops.fetch_add(frames, std::memory_order_relaxed);
      if (frames > 0) send(fds[i], out.data(), std::min(frames, std::size_t{64}) * kFrame, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
  }
  close(ep);
}

}  // namespace

int main(int argc, char** argv) {
  int sockets = 1000, window = 2;
  double seconds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--sockets") sockets = std::atoi(argv[i + 1]);
    else if (k == "--window") window = std::atoi(argv[i + 1]);
    else if (k == "--seconds") seconds = std::atof(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: floor-hop [--sockets N] [--window W] [--seconds S]\n");
      return 2;
    }
  }
  const int lst = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(lst, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lst, 4096) != 0 ||
      getsockname(lst, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("floor-hop: listen");
    return 1;
  }
  std::vector<int> a, b;
  const int one = 1;
  for (int i = 0; i < sockets; ++i) {
    const int c = socket(AF_INET, SOCK_STREAM, 0);
    if (c < 0 || connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("floor-hop: connect");
      return 1;
    }
    const int s = accept(lst, nullptr, nullptr);
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    a.push_back(c);
    b.push_back(s);
  }
  std::atomic<std::uint64_t> hops{0};
  std::thread ta([&] { loop(a, hops); });
  std::thread tb([&] { loop(b, hops); });
  const std::vector<char> start(static_cast<std::size_t>(window) * kFrame, 'x');
  for (int c : a) send(c, start.data(), start.size(), MSG_NOSIGNAL);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double cpu0 = cpu_s();
  const std::uint64_t h0 = hops.load();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const std::uint64_t h1 = hops.load();
  const double cpu1 = cpu_s();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  g_stop = true;
  ta.join();
  tb.join();
  const double n = static_cast<double>(h1 - h0);
  std::printf("{\"label\":\"floor\",\"sockets\":%d,\"window\":%d,\"hops_per_s\":%.0f,\"cpu_us_per_hop\":%.2f}\n", sockets,
              window, n / wall, n > 0 ? (cpu1 - cpu0) * 1e6 / n : -1.0);
  return 0;
}
