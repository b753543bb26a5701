/*
 * Runs a loopback HTTP server with one accept thread and one thread per connection. Each
 * connection thread parses a request out of its buffer, records it, asks the handler for a reply,
 * then sends that reply or acts out its fault. The mutex guards the recorded requests, the open
 * descriptors, the worker list and the release flag. Shutdown stops the accept thread first, then
 * wakes the workers and joins them.
 */
#include "unit/upstream/test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace velloran::testing {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// A send may take only part of the bytes, so the loop drops what was taken and retries.
// MSG_NOSIGNAL makes a write to a closed peer fail here instead of raising SIGPIPE, which would
// end the test process.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The length is a separate argument so that a fault can announce more than the body holds.
std::string head(const Reply& r, std::size_t contentLength) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status);
  if (!r.reason.empty()) out += " " + r.reason;
  out += "\r\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(contentLength) + "\r\n\r\n";
  return out;
}

}  // namespace

// An absent header and one sent with an empty value both give an empty string; headerCount() tells
// them apart.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

int RecordedRequest::headerCount(std::string_view name) const {
  int n = 0;
  for (const auto& [k, v] : headers) n += iequals(k, name) ? 1 : 0;
  return n;
}

TestServer::TestServer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    throw std::runtime_error("test server: cannot listen");
  }
  // Binding to port 0 leaves the choice to the system, so the real port has to be read back, in
  // network byte order.
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TestServer::~TestServer() {
  // Set before the shutdown: the accept that then fails must find the flag true, or the accept
  // loop would go on.
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  // Once this thread has ended, no connection or worker can be added, so the lists below are
  // final.
  acceptor_.join();
  ::close(listenFd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    releasedFlag_ = true;
    // The threads are moved out and joined without the lock, because each worker needs it in
    // finish() to end.
    workers.swap(workers_);
  }
  released_.notify_all();
  for (auto& t : workers) t.join();
}

std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t TestServer::requestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

void TestServer::release() {
  {
    std::lock_guard lock(mu_);
    releasedFlag_ = true;
  }
  released_.notify_all();
}

void TestServer::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mu_);
    // Catches a connection accepted just as the server began to stop; it gets no worker.
    if (stopping_) {
      ::close(fd);
      return;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // no Nagle wait between head and body
    connections_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void TestServer::serve(int fd) {
  std::string buf;
  char chunk[65536];
  auto readMore = [&] {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  // Erasing and closing under one lock means the destructor can't shut down a descriptor number
  // that has already been reused. Linger with a zero timeout makes close() send a reset instead of
  // an orderly end.
  auto finish = [&](bool reset) {
    if (reset) {
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    std::lock_guard lock(mu_);
    std::erase(connections_, fd);
    ::close(fd);
  };

  for (;;) {
    std::size_t end;
    // The buffer may already hold the next request, read along with the previous one, so it is
    // searched before more is received.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore()) return finish(false);
    }
    RecordedRequest req;
    std::string_view headText(buf.data(), end);
    std::size_t lineEnd = headText.find("\r\n");
    std::string_view requestLine = headText.substr(0, lineEnd);
    // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // 4, "/a?x=1", which splits into path "/a" and query "x=1".
    const std::size_t sp1 = requestLine.find(' '), sp2 = requestLine.rfind(' ');
    req.method = std::string(requestLine.substr(0, sp1));
    req.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
    const std::size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    std::size_t contentLength = 0;
    while (lineEnd != std::string_view::npos) {
      headText.remove_prefix(lineEnd + 2);
      lineEnd = headText.find("\r\n");
      std::string_view line = headText.substr(0, lineEnd);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(line.substr(0, colon));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (iequals(name, "Content-Length")) contentLength = std::stoul(std::string(value));
      req.headers.emplace_back(std::move(name), std::string(value));
    }
    // Must follow the parsing, since headText points into buf. The 4 covers the blank line's
    // "\r\n\r\n".
    buf.erase(0, end + 4);
    while (buf.size() < contentLength) {
      if (!readMore()) return finish(false);
    }
    req.body = buf.substr(0, contentLength);
    buf.erase(0, contentLength);

    {
      // Recorded before the handler runs, so requests that end in a fault count too. The lock is
      // dropped first, so a handler may call requests(); handlers for different connections can
      // run at the same time.
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    const Reply reply = handler_(req);

    switch (reply.fault) {
      case Reply::Fault::kNone:
        if (!sendAll(fd, head(reply, reply.body.size())) || !sendAll(fd, reply.body)) {
          return finish(false);
        }
        continue;  // keep the connection for the next request
      case Reply::Fault::kClose:
        return finish(false);
      case Reply::Fault::kReset:
        return finish(true);
      case Reply::Fault::kCutBody:
        // A 3-byte body is announced as 103 bytes, so the client is still waiting for 100 when the
        // connection closes.
        sendAll(fd, head(reply, reply.body.size() + 100) + reply.body);
        return finish(false);
      case Reply::Fault::kHangAfterHead:
        sendAll(fd, head(reply, reply.body.size() + 100) + reply.body);
        [[fallthrough]];
      case Reply::Fault::kHang: {
        std::unique_lock lock(mu_);
        // The flag is never cleared, so after release() later hanging replies end at once.
        released_.wait(lock, [this] { return releasedFlag_; });
        // finish() takes the same non-recursive mutex and would deadlock if it were still held.
        lock.unlock();
        return finish(false);
      }
    }
  }
}

}  // namespace velloran::testing
