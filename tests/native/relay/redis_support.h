// What the native relay tests share: a redis-server of their own on
// loopback, and a peer that records the frames it is handed.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <condition_variable>
#include <filesystem>
#include <hiredis/hiredis.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "redis_url.h"
#include "room_engine.h"

namespace velocrin::relay::testing {

using nlohmann::json;
using namespace std::chrono_literals;

inline int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A redis-server of our own, on a free port, in a temporary directory.
class RedisServer {
 public:
  // `extra`: more options for redis-server, as "--name", "value"...
  explicit RedisServer(std::vector<std::string> extra = {})
      : port_(free_port()),
        dir_(std::filesystem::temp_directory_path() / ("vr-redis-" + std::to_string(port_))),
        extra_(std::move(extra)) {
    std::filesystem::create_directories(dir_);
    start();
  }
  ~RedisServer() {
    stop();
    std::filesystem::remove_all(dir_);
  }
  void start() {
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<std::string> args{"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                    "--dir", dir_.string(), "--save", "", "--appendonly", "yes",
                                    "--client-output-buffer-limit", "pubsub", "0", "0", "0",
                                    "--loglevel", "warning", "--logfile", (dir_ / "redis.log").string()};
      args.insert(args.end(), extra_.begin(), extra_.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("redis-server", argv.data());
      _exit(127);
    }
    for (int i = 0; i < 100 && !answers(); ++i) std::this_thread::sleep_for(20ms);
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // One command on a connection of its own; the reply as text.
  std::string command(const std::vector<std::string>& argv) const {
    redisContext* c = redisConnect("127.0.0.1", port_);
    std::vector<const char*> ptrs;
    std::vector<std::size_t> lens;
    for (const auto& a : argv) ptrs.push_back(a.c_str()), lens.push_back(a.size());
    auto* r = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), ptrs.data(), lens.data()));
    std::string out = !r ? "(none)" : r->type == REDIS_REPLY_INTEGER ? std::to_string(r->integer) : std::string(r->str ? r->str : "", r->len);
    if (r) freeReplyObject(r);
    redisFree(c);
    return out;
  }
  RedisEndpoint endpoint() const {
    RedisEndpoint e;
    e.host = "127.0.0.1";
    e.port = static_cast<std::uint16_t>(port_);
    return e;
  }
  int port() const { return port_; }

 private:
  bool answers() const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }
  int port_;
  std::filesystem::path dir_;
  std::vector<std::string> extra_;
  pid_t pid_ = -1;
};

// What makes a redis-server one of a sharded Redis; its bus on a free port
// of its own (the default, 10000 above the port, may be taken or too high).
inline std::vector<std::string> cluster_options() {
  return {"--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf", "--cluster-node-timeout", "2000",
          "--cluster-port", std::to_string(free_port())};
}

// Three masters of one sharded Redis, made by redis-cli, each on its own
// free port; no replicas, so a stopped master takes its slots away.
class RedisClusterServers {
 public:
  RedisClusterServers() {
    for (int i = 0; i < 3; ++i)
      servers_.push_back(std::make_unique<RedisServer>(cluster_options()));
    std::string cmd = "redis-cli --cluster create";
    for (auto& s : servers_) cmd += " 127.0.0.1:" + std::to_string(s->port());
    cmd += " --cluster-replicas 0 --cluster-yes >/dev/null 2>&1";
    created_ = std::system(cmd.c_str()) == 0;
    for (int i = 0; i < 750 && created_ && !ok(); ++i) std::this_thread::sleep_for(20ms);
  }
  bool ok() const {
    for (auto& s : servers_)
      if (s->command({"CLUSTER", "INFO"}).find("cluster_state:ok") == std::string::npos) return false;
    return created_;
  }
  RedisServer& server(std::size_t i) { return *servers_.at(i); }
  const RedisServer& server(std::size_t i) const { return *servers_.at(i); }
  // The server that holds `key`'s slot.
  RedisServer& holder(const std::string& key) {
    for (auto& s : servers_)
      if (s->command({"EXISTS", key}).rfind("MOVED", 0) != 0) return *s;
    return *servers_.front();
  }

 private:
  std::vector<std::unique_ptr<RedisServer>> servers_;
  bool created_ = false;
};

// Declared before the nodes in each test, so that no node outlives a peer it
// may still hand a frame.
struct TestPeer : Peer {
  std::mutex m;
  std::condition_variable cv;
  std::vector<json> got;
  void deliver(const FramePtr& f) override {
    auto j = json::parse(f->str());  // throws on a malformed frame
    std::lock_guard<std::mutex> lock(m);
    got.push_back(std::move(j));
    cv.notify_all();
  }
  std::vector<json> of_type(const std::string& type) {
    std::lock_guard<std::mutex> lock(m);
    std::vector<json> out;
    for (auto& r : got)
      if (r["type"] == type) out.push_back(r);
    return out;
  }
  // Waits until `n` records of `type` came.
  std::vector<json> wait_for(const std::string& type, std::size_t n, std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto have = of_type(type);
      if (have.size() >= n || std::chrono::steady_clock::now() > until) return have;
      std::unique_lock<std::mutex> lock(m);
      cv.wait_for(lock, 20ms);
    }
  }
};

inline std::shared_ptr<const std::string> text(const json& j) { return std::make_shared<const std::string>(j.dump()); }

}  // namespace velocrin::relay::testing
