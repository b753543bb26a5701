// File: support/redis_server.hpp
//
// RedisServer: Debian's redis-server for a test, on free loopback ports, in
// its own temporary directory, saving nothing to disk. It can be stopped and
// started again on the same ports (an outage and a return), and is killed,
// reaped and removed with its directory when destroyed.
//
//   testing::RedisServer redis({.password = "s3cret"});
//   ASSERT_EQ(redis.start(), "");                       // "" once it answers PING
//   auto endpoint = redis::parseURL(redis.url());       // redis://:s3cret@127.0.0.1:PORT/0
//   redis.stop();                                        // the outage
//   ASSERT_EQ(redis.start(), "");                       // back, same port
//
// With `tls`, it also listens on tlsPort() with a certificate signed by a CA
// made for it (caFile()); clients need no certificate of their own.
#pragma once

#include <sys/types.h>

#include <string>

namespace velloran::testing {

// RedisServerOptions: how the server is set up (RedisServer::Options).
struct RedisServerOptions {
  std::string password{};    // --requirepass: the default user's password
  std::string user{};        // an ACL user with every right, when not empty...
  std::string userPassword{};  // ...and its password
  bool tls = false;          // also a TLS port
  std::string tlsNames = "DNS:localhost,IP:127.0.0.1";  // the certificate's subjectAltName
};

class RedisServer {
 public:
  using Options = RedisServerOptions;

  explicit RedisServer(Options options = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // start(): runs the server and waits until it answers PING; "" then,
  // otherwise what went wrong (a missing redis-server names scripts/bootstrap).
  std::string start();

  // stop(): ends the server (SIGTERM, SIGKILL after a grace) and reaps it.
  void stop();

  int port() const { return port_; }
  int tlsPort() const { return tlsPort_; }

  // url() / tlsURL(): the server's address with the ACL user's credentials
  // when there is one, else the password's: "redis://:pw@127.0.0.1:PORT/DB",
  // "rediss://...:TLSPORT/DB".
  std::string url(int database = 0) const;
  std::string tlsURL(int database = 0) const;

  const std::string& caFile() const { return caFile_; }  // PEM; empty without tls
  const std::string& dir() const { return dir_; }
  std::string log() const;  // the server's log so far

 private:
  std::string makeCertificates();
  std::string waitForPing();

  Options options_;
  std::string dir_;
  std::string caFile_;
  int port_ = 0;
  int tlsPort_ = 0;
  pid_t pid_ = -1;
};

}  // namespace velloran::testing
