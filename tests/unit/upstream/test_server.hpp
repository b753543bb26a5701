// A small HTTP/1.1 server on a loopback port chosen by the system, for
// driving the upstream client in tests. Each request is recorded and
// answered by a handler, which can also stage faults (a reset, a cut body,
// an answer that never comes).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velloran::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;   // after "?", as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // header(): the first value of `name` (any case), or empty.
  std::string header(std::string_view name) const;
  // headerCount(): how many times `name` was sent.
  int headerCount(std::string_view name) const;
};

struct Reply {
  enum class Fault {
    kNone,
    kClose,         // close the connection without answering
    kReset,         // answer nothing and reset the connection
    kCutBody,       // announce more body than is sent, then close
    kHang,          // answer nothing until the server is released or stopped
    kHangAfterHead, // send the head, then wait like kHang
  };
  int status = 200;
  std::string reason = "OK";  // empty: a status line without a reason phrase
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Fault fault = Fault::kNone;

  static Reply json(std::string body, int status = 200, std::string reason = "OK") {
    Reply r;
    r.status = status;
    r.reason = std::move(reason);
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
    return r;
  }
  static Reply failing(Fault f) {
    Reply r;
    r.fault = f;
    return r;
  }
};

class TestServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  explicit TestServer(Handler handler);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount() const;

  // release(): lets hanging answers end (their connections close).
  void release();

 private:
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable released_;
  bool releasedFlag_ = false;
  std::vector<RecordedRequest> requests_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
};

}  // namespace velloran::testing
