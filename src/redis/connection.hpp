// File: redis/connection.hpp
//
// Connection: one socket to the Redis server, plain or TLS, with RESP framed
// by hiredis. Every wait is a poll() bounded by a deadline that also wakes
// when the caller's context is cancelled or the client closes. Used by
// Client only; a Connection serves one thread at a time.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "redis/client.hpp"

struct ssl_ctx_st;
struct ssl_st;
struct bio_st;
struct redisReader;

namespace velloran::redis::detail {

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// resolve(): the addresses of the endpoint's host, in getaddrinfo's order.
core::Result<std::vector<Address>> resolve(const Endpoint& endpoint);

// Limits: what bounds one exchange.
struct Limits {
  core::SteadyTime deadline;           // the earlier of the client's timeout and the context's deadline
  const core::Context& ctx;            // cancellation
  const std::atomic<bool>& closing;    // the client is closing
  std::chrono::milliseconds timeout;   // the client timeout, for the text of its error
};

// errClosed(): the client was closed while the exchange waited (wraps errUnavailable).
const core::Error& errClosed();

class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // open(): connects to the first address that accepts, runs the TLS
  // handshake when `tls` is set (verifying the certificate against the
  // endpoint's host), then AUTH, SELECT and PING.
  static core::Result<std::unique_ptr<Connection>> open(const Endpoint& endpoint, const std::vector<Address>& addresses,
                                                        ssl_ctx_st* tls, const Limits& limits);

  // roundTrip(): sends one RESP-encoded command, reads one reply.
  core::Result<Reply> roundTrip(std::string_view command, const Limits& limits);

  // alive(): false when an idle connection was closed by the server or holds
  // bytes nobody asked for.
  bool alive();

  // wake(): interrupts a wait in progress (safe from any thread).
  void wake();

 private:
  Connection();
  core::Error connect(const std::vector<Address>& addresses, const Limits& limits);
  core::Error handshake(const Endpoint& endpoint, ssl_ctx_st* tls, const Limits& limits);
  core::Error waitFor(short events, const Limits& limits);
  core::Error rawSend(std::string_view data, const Limits& limits);
  core::Result<std::size_t> rawRecv(char* buf, std::size_t size, const Limits& limits);
  core::Error sendAll(std::string_view data, const Limits& limits);
  core::Result<std::size_t> recvSome(char* buf, std::size_t size, const Limits& limits);
  core::Error flushTLS(const Limits& limits);
  core::Result<Reply> readReply(const Limits& limits);

  int fd_ = -1;
  int wakeFd_ = -1;
  ssl_st* ssl_ = nullptr;
  bio_st* in_ = nullptr;   // bytes from the socket, read by OpenSSL (owned by ssl_)
  bio_st* out_ = nullptr;  // bytes from OpenSSL, for the socket (owned by ssl_)
  redisReader* reader_ = nullptr;
};

// formatCommand(): the RESP encoding of `args`.
std::string formatCommand(std::size_t argc, const char* const* argv, const std::size_t* lengths);

}  // namespace velloran::redis::detail
