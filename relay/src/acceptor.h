// The listening socket: it hands each connection to the next event loop in
// turn after the slot checks, sweeps the store and the log, gives memory
// back, and stops the relay.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "context.h"
#include "net.h"

namespace velocrin::relay {

class Acceptor {
 public:
  // The acceptor, its sweep and its timers run on iocs[0].
  Acceptor(std::vector<std::unique_ptr<net::io_context>>& iocs, Context& ctx)
      : iocs_(iocs), ioc_(*iocs[0]), ctx_(ctx), acceptor_(ioc_), sweep_(ioc_), grace_(ioc_) {}

  bool start(std::string& error);
  // Stops accepting, closes every connection, then the loops.
  void stop();

 private:
  void accept();
  void on_accept(error_code ec, tcp::socket socket);
  void refuse(tcp::socket socket, const char* why);
  void sweep();
  void trim_if_fallen();
  void wait_for_sessions(int ticks_left);

  std::vector<std::unique_ptr<net::io_context>>& iocs_;
  net::io_context& ioc_;
  std::size_t next_ioc_ = 0;
  Context& ctx_;
  tcp::acceptor acceptor_;
  net::steady_timer sweep_;
  net::steady_timer grace_;
  // Highest figures since memory was last given back to the system.
  std::size_t peak_held_ = 0;
  std::size_t peak_connections_ = 0;
};

}  // namespace velocrin::relay
