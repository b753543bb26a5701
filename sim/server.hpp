// File: sim/server.hpp
//
// Server: the HTTP/1.1 transport of the stand-in (Boost.Beast over Asio). It
// reads each request with a size limit, hands it to Sim::handle on the
// connection's strand and writes the Reply itself, so that it can also play
// transport faults: a delay, a connection reset (RST) instead of an answer,
// or a body cut short after a full Content-Length header. Keep-alive and
// "Expect: 100-continue" are honoured.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "sim/sim.hpp"

namespace velloran::sim {

class Server {
 public:
  Server(Sim& sim, const Config& config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Server::listen(): binds and starts accepting; returns the bound port.
  core::Result<std::uint16_t> listen();

  // Server::run(): serves on `threads` threads until stop() or SIGINT/SIGTERM.
  void run();

  // Server::stop(): makes run() return; safe from any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velloran::sim
