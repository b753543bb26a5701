// File: tests/unit/store/redis_process.hpp
//
// RedisProcess: a real redis-server on a free loopback port, without
// persistence, that a test can stop and start again on the same port.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "redis/client.hpp"

namespace velloran::testing {

// The port is chosen once, when the object is built, so each later start() serves the same
// endpoint().
class RedisProcess {
 public:
  RedisProcess() : port_(freePort()) { start(); }
  ~RedisProcess() { stop(); }

  redis::Endpoint endpoint() const {
    redis::Endpoint e;
    e.host = "127.0.0.1";
    e.port = port_;
    return e;
  }

  void start() {
    if (pid_ > 0) return;
    // fork() returns 0 in the child, which becomes the server, and the child's id in the parent,
    // which keeps it for stop().
    pid_ = fork();
    if (pid_ == 0) {
      const std::string port = std::to_string(port_);
      execlp("redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--loglevel", "warning", static_cast<char*>(nullptr));
      // Reached only if execlp fails. _exit skips the exit handlers and stdio buffers copied from
      // the test process.
      _exit(127);
    }
  }

  void stop() {
    // Without this guard, kill(-1, ...) would signal every process the user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    // Reaps the child, so the old server is gone before start() runs again.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  static std::uint16_t freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // sin_port stays 0, so bind picks a free port and getsockname reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
  }

  std::uint16_t port_;
  pid_t pid_ = -1;
};

}  // namespace velloran::testing
