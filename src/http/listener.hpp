// File: http/listener.hpp
//
// Listener: the sockets of HTTP mode on Boost.Asio and Boost.Beast. It
// accepts connections on one port, optionally reads a PROXY protocol header
// first, reads HTTP/1.1 requests within the server's time limits, runs the
// root handler on the connection's strand, and writes the answers (whole, or
// as a chunked event stream for deferred answers). Keep-alive is honoured.
//
//   Listener l(ioc, {.handler = root, .maxBodyBytes = 4 << 20});
//   if (auto err = l.bind(3000)) ...;
//   l.start();                       // accepts on `ioc`
//   ...
//   bool drained = l.shutdown(5s);   // stop accepting, wait for active requests
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/error.hpp"
#include "http/exchange.hpp"

namespace velloran::http {

// The time limits of the server.
struct Limits {
  std::chrono::milliseconds readHeader{5000};  // from the first byte to the end of the header
  std::chrono::milliseconds read{15000};       // from the first byte to the end of the body
  std::chrono::milliseconds write{60000};      // for each write to the client
  std::chrono::milliseconds idle{120000};      // between requests on a kept-alive connection
  std::chrono::milliseconds proxyHeader{5000};  // for the PROXY header, when required
  std::chrono::milliseconds keepAliveComment{15000};  // on held event streams
  std::size_t maxHeaderBytes = 1u << 20;
};

struct ListenerOptions {
  Handler handler;
  std::size_t maxBodyBytes = 0;  // 0: no limit
  bool proxyProtocol = false;    // every connection must begin with a PROXY header
  Limits limits;
};

class Listener {
 public:
  Listener(boost::asio::io_context& ioc, ListenerOptions options);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Listener::bind(): listens at `port` (0: any free port) on each address
  // of `at` (IP literals), or on every interface when `at` is empty, and
  // returns the bound port (the same on every address). With `skipMissing`,
  // an address this host does not have (IPv6 on a host without it) is left
  // out as long as another one was bound.
  core::Result<unsigned short> bind(const std::vector<std::string>& at, unsigned short port, bool skipMissing = false);

  // Listener::addresses(): "ip:port" of each bound address ("[::]:3000"
  // for every interface).
  std::vector<std::string> addresses() const;

  // Listener::start(): accepts connections until shutdown(). `onFatal`
  // receives an accept failure that ends serving.
  void start(std::function<void(core::Error)> onFatal);

  // Listener::shutdown(): stops accepting, closes idle connections and
  // waits up to `deadline` for the others to finish their answer; false
  // when some were still active (they are then dropped).
  bool shutdown(std::chrono::milliseconds deadline);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace velloran::http
