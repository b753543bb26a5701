// File: redis/client.hpp
//
// Client: a small pool of connections to one Redis server, shared by the
// stores that replicas keep in common (result caches, replay guards, rate
// limits, cooldowns). It speaks RESP through hiredis's reader and formatter
// over its own sockets, so a command obeys our timeout and context and
// `rediss://` runs over OpenSSL.
//
//   auto endpoint = redis::parseURL("rediss://cache.internal:6380/2");
//   if (!endpoint) return endpoint.error();
//   auto client = redis::Client::New({.endpoint = *endpoint, .timeout = 500ms});
//   auto r = client->command(ctx, {"SET", key, value, "NX", "PX", "60000"});
//   if (!r && core::is(r.error(), redis::errUnavailable())) ...;  // fall back / fail closed
//
// While the server cannot be reached the client is Down: commands fail at
// once with errUnavailable (no connect attempt on the caller's thread) and a
// background thread reconnects with backoff; the first success makes it Up.
// Each transition is logged once. Destroying or closing the client stops and
// joins that thread.
//
// rediss:// verifies the server's certificate against the system CA store
// and, when Options::tlsCAFile names a PEM file (read by New(); start-up
// takes it from VELLORANAPI_REDIS_TLS_CA_FILE), against the CAs in that file
// too, and checks the certificate's name or address against the host.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/log.hpp"

namespace velloran::redis {

// Endpoint: where the server is, from redis://[user:password@]host:port/db
// (rediss:// for TLS). The password is never part of what display() writes.
struct Endpoint {
  bool tls = false;
  std::string host;
  std::uint16_t port = 6379;
  std::string username;  // empty: AUTH with the password alone
  std::string password;  // empty: no AUTH
  int database = 0;
  std::string display() const;  // "redis://host:port/db", never the credentials
};

// parseURL(): reads the URL with core::parseURL; refuses another scheme, a
// missing host, a database that is not a number 0..15 and anything after
// the database; the error text never carries the password.
core::Result<Endpoint> parseURL(std::string_view url);

// Reply: one RESP value. A server error reply ("-ERR ...", "-WRONGTYPE ...")
// never becomes a Reply: command() returns it as an error (not errUnavailable).
struct Reply {
  enum class Kind { Nil, Status, Integer, String, Array };
  Kind kind = Kind::Nil;
  long long integer = 0;
  std::string text;             // Status and String
  std::vector<Reply> elements;  // Array
  bool nil() const { return kind == Kind::Nil; }
};

// errUnavailable(): the sentinel wrapped by every failure to reach the
// server (Down, connect or I/O failure, timeout, no pooled connection free
// in time, closed client). A command cut short by the caller's context
// wraps that context's error instead (core::errCanceled or
// core::errDeadlineExceeded) and leaves the client Up.
const core::Error& errUnavailable();

// ServerError: the payload of a server error reply; text() is
// "redis: " + message ("redis: WRONGTYPE Operation against a key ...").
// NOTE: an error inside an array reply (a failed command of EXEC) makes the
// whole command fail with it.
struct ServerError {
  std::string message;  // as the server wrote it, code first ("NOSCRIPT No matching script...")
  std::string text() const { return "redis: " + message; }
};

enum class State { Up, Down };

// Script: a Lua script run with EVALSHA, loaded on NOSCRIPT.
class Script {
 public:
  explicit Script(std::string source);
  const std::string& source() const { return source_; }
  const std::string& sha1() const { return sha1_; }

 private:
  std::string source_, sha1_;
};

class Client {
 public:
  struct Options {
    Endpoint endpoint;
    std::chrono::milliseconds timeout{500};  // connect, and each command's round trip
    std::size_t poolSize = 4;                // connections kept open at most
    std::string tlsCAFile;                   // more trusted CAs for rediss:// (PEM); empty: none
    std::chrono::milliseconds backoffMin{100}, backoffMax{5000};
    core::Logger* logger = nullptr;          // default: the process logger
    // onStateChange: called once the first connect attempt settles (Up, or
    // Down when the server cannot be reached from the start), then on each
    // transition; from any thread, never two calls at once. It must not
    // close or destroy the client.
    std::function<void(State)> onStateChange;
  };

  // New(): starts Down and connects in the background at once; never blocks.
  static std::shared_ptr<Client> New(Options options);
  ~Client();  // close()

  // command(): one command; a caller waits at most the timeout, less when
  // `ctx` ends sooner. A connection that failed is dropped, and the client
  // turns Down.
  // NOTE: two calls may run on different pooled connections: no MULTI/EXEC
  // or WATCH across calls; put what must be atomic in a Script.
  core::Result<Reply> command(const core::Context& ctx, std::span<const std::string> args);
  core::Result<Reply> command(const core::Context& ctx, std::initializer_list<std::string_view> args);

  // eval(): EVALSHA script keys... args..., loading the script when the
  // server answers NOSCRIPT.
  core::Result<Reply> eval(const core::Context& ctx, const Script& script, std::span<const std::string> keys,
                           std::span<const std::string> args);

  State state() const;
  // waitUpForTest(): true once Up, false at the deadline.
  bool waitUpForTest(std::chrono::milliseconds deadline) const;

  void close();  // idempotent; later commands fail with errUnavailable

 private:
  Client() = default;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velloran::redis
