#include "redis/connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

#include "core/no_destructor.hpp"
#include "core/text_format.hpp"

namespace velloran::redis::detail {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 16 * 1024;

core::Error unavailable(std::string text) { return core::WrapText(std::move(text), errUnavailable()); }

// The text of an errno value, lower-cased as the rest of our error texts.
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The first queued OpenSSL error, and the queue cleared.
std::string tlsErrorText() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "TLS failure";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

bool isIPAddress(const std::string& host) {
  in6_addr six;
  in_addr four;
  return inet_pton(AF_INET, host.c_str(), &four) == 1 || inet_pton(AF_INET6, host.c_str(), &six) == 1;
}

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};

// toReply(): a hiredis reply as ours; an error reply anywhere becomes the
// command's error.
core::Result<Reply> toReply(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_ERROR:
      return core::Error::Of(ServerError{std::string(r->str, r->len)});
    case REDIS_REPLY_STATUS:
      out.kind = Reply::Kind::Status;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STRING:
      out.kind = Reply::Kind::String;
      out.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = Reply::Kind::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = Reply::Kind::Array;
      out.elements.reserve(r->elements);
      for (std::size_t i = 0; i < r->elements; ++i) {
        auto element = toReply(r->element[i]);
        if (!element) return element.error();
        out.elements.push_back(std::move(*element));
      }
      break;
    default:  // REDIS_REPLY_NIL
      break;
  }
  return out;
}

std::string commandOf(std::initializer_list<std::string_view> args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  for (std::string_view a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  return formatCommand(argv.size(), argv.data(), lengths.data());
}

}  // namespace

const core::Error& errClosed() {
  static const core::NoDestructor<core::Error> e(core::WrapText("redis: client closed", errUnavailable()));
  return *e;
}

std::string formatCommand(std::size_t argc, const char* const* argv, const std::size_t* lengths) {
  char* raw = nullptr;
  const int n = redisFormatCommandArgv(&raw, static_cast<int>(argc), const_cast<const char**>(argv), lengths);
  if (n < 0 || raw == nullptr) throw std::bad_alloc();
  std::string out(raw, static_cast<std::size_t>(n));
  redisFreeCommand(raw);
  return out;
}

core::Result<std::vector<Address>> resolve(const Endpoint& endpoint) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(endpoint.port);
  if (const int rc = getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return unavailable(fmt::format("cannot resolve {}: {}", core::quote(endpoint.host), gai_strerror(rc)));
  }
  std::vector<Address> out;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    Address addr;
    std::memcpy(&addr.storage, a->ai_addr, a->ai_addrlen);
    addr.length = a->ai_addrlen;
    out.push_back(addr);
  }
  freeaddrinfo(found);
  if (out.empty()) return unavailable("no address for " + core::quote(endpoint.host));
  return out;
}

Connection::Connection() : wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), reader_(redisReaderCreate()) {
  if (wakeFd_ < 0 || reader_ == nullptr) throw std::bad_alloc();
}

Connection::~Connection() {
  if (ssl_ != nullptr) SSL_free(ssl_);  // frees in_ and out_
  if (fd_ >= 0) ::close(fd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (reader_ != nullptr) redisReaderFree(reader_);
}

void Connection::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(wakeFd_, &one, sizeof one);
}

core::Error Connection::waitFor(short events, const Limits& limits) {
  for (;;) {
    if (limits.closing.load(std::memory_order_acquire)) return errClosed();
    if (auto err = limits.ctx.err()) return core::Wrap("redis: command interrupted", err);
    const auto left = limits.deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      return unavailable("no answer within " + core::formatDuration(limits.timeout));
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd fds[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(ms, INT_MAX)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unavailable("poll: " + errnoText(errno));
    }
    if (fds[1].revents != 0) {
      std::uint64_t count;
      [[maybe_unused]] const auto r = ::read(wakeFd_, &count, sizeof count);
    }
    if (fds[0].revents != 0) return {};  // ready, or an error the next call reports
  }
}

core::Error Connection::connect(const std::vector<Address>& addresses, const Limits& limits) {
  core::Error last = unavailable("no address to connect to");
  for (const Address& addr : addresses) {
    const int fd = ::socket(addr.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = unavailable("socket: " + errnoText(errno));
      continue;
    }
    fd_ = fd;
    int err = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr.storage), addr.length) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        if (core::Error waited = waitFor(POLLOUT, limits)) {
          if (!core::is(waited, errUnavailable())) return waited;  // the caller gave up
          last = waited;
          ::close(fd_);
          fd_ = -1;
          continue;
        }
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
    if (err == 0) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return {};
    }
    last = unavailable(errnoText(err));
    ::close(fd_);
    fd_ = -1;
  }
  return last;
}

core::Error Connection::rawSend(std::string_view data, const Limits& limits) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return unavailable("send: " + errnoText(errno));
    if (core::Error err = waitFor(POLLOUT, limits)) return err;
  }
  return {};
}

core::Result<std::size_t> Connection::rawRecv(char* buf, std::size_t size, const Limits& limits) {
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return unavailable("receive: " + errnoText(errno));
    if (core::Error err = waitFor(POLLIN, limits)) return err;
  }
}

// TLS runs over two memory buffers: OpenSSL never touches the socket, so
// every byte goes through rawSend/rawRecv and their deadlines (and a peer
// that went away is an EPIPE error, never a SIGPIPE).
core::Error Connection::flushTLS(const Limits& limits) {
  char buf[kReadChunk];
  for (;;) {
    const int n = BIO_read(out_, buf, sizeof buf);
    if (n <= 0) return {};
    if (core::Error err = rawSend(std::string_view(buf, static_cast<std::size_t>(n)), limits)) return err;
  }
}

core::Error Connection::handshake(const Endpoint& endpoint, ssl_ctx_st* tls, const Limits& limits) {
  ssl_ = SSL_new(tls);
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  if (ssl_ == nullptr || in_ == nullptr || out_ == nullptr) {
    if (ssl_ == nullptr) {
      BIO_free(in_);
      BIO_free(out_);
    }
    return unavailable("TLS setup: " + tlsErrorText());
  }
  SSL_set_bio(ssl_, in_, out_);
  SSL_set_connect_state(ssl_);
  if (isIPAddress(endpoint.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), endpoint.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, endpoint.host.c_str());
    SSL_set1_host(ssl_, endpoint.host.c_str());
  }
  char buf[kReadChunk];
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl_);
    if (core::Error err = flushTLS(limits)) return err;
    if (rc == 1) return {};
    if (SSL_get_error(ssl_, rc) != SSL_ERROR_WANT_READ) {
      const long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) {
        ERR_clear_error();
        return unavailable(fmt::format("TLS handshake: the server's certificate was refused ({})",
                                       X509_verify_cert_error_string(verify)));
      }
      return unavailable("TLS handshake: " + tlsErrorText());
    }
    auto n = rawRecv(buf, sizeof buf, limits);
    if (!n) return n.error();
    if (*n == 0) return unavailable("TLS handshake: connection closed by the server");
    BIO_write(in_, buf, static_cast<int>(*n));
  }
}

core::Error Connection::sendAll(std::string_view data, const Limits& limits) {
  if (ssl_ == nullptr) return rawSend(data, limits);
  ERR_clear_error();
  if (!data.empty() && SSL_write(ssl_, data.data(), static_cast<int>(data.size())) <= 0) {
    return unavailable("TLS write: " + tlsErrorText());
  }
  return flushTLS(limits);
}

core::Result<std::size_t> Connection::recvSome(char* buf, std::size_t size, const Limits& limits) {
  if (ssl_ == nullptr) return rawRecv(buf, size, limits);
  char raw[kReadChunk];
  for (;;) {
    ERR_clear_error();
    const int n = SSL_read(ssl_, buf, static_cast<int>(size));
    if (n > 0) return static_cast<std::size_t>(n);
    const int why = SSL_get_error(ssl_, n);
    if (why == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
    if (why != SSL_ERROR_WANT_READ) return unavailable("TLS read: " + tlsErrorText());
    if (core::Error err = flushTLS(limits)) return err;
    auto got = rawRecv(raw, sizeof raw, limits);
    if (!got) return got.error();
    if (*got == 0) return std::size_t{0};
    BIO_write(in_, raw, static_cast<int>(*got));
  }
}

core::Result<Reply> Connection::readReply(const Limits& limits) {
  char buf[kReadChunk];
  for (;;) {
    void* raw = nullptr;
    if (redisReaderGetReply(reader_, &raw) != REDIS_OK) {
      return unavailable(std::string("protocol error: ") + reader_->errstr);
    }
    if (raw != nullptr) {
      const std::unique_ptr<redisReply, ReplyDeleter> reply(static_cast<redisReply*>(raw));
      return toReply(reply.get());
    }
    auto n = recvSome(buf, sizeof buf, limits);
    if (!n) return n.error();
    if (*n == 0) return unavailable("connection closed by the server");
    if (redisReaderFeed(reader_, buf, *n) != REDIS_OK) {
      return unavailable(std::string("protocol error: ") + reader_->errstr);
    }
  }
}

core::Result<Reply> Connection::roundTrip(std::string_view command, const Limits& limits) {
  const auto registration = limits.ctx.onCancel([this] { wake(); });
  if (core::Error err = sendAll(command, limits)) return err;
  return readReply(limits);
}

core::Result<std::unique_ptr<Connection>> Connection::open(const Endpoint& endpoint,
                                                           const std::vector<Address>& addresses, ssl_ctx_st* tls,
                                                           const Limits& limits) {
  std::unique_ptr<Connection> c(new Connection());
  const auto registration = limits.ctx.onCancel([raw = c.get()] { raw->wake(); });
  if (core::Error err = c->connect(addresses, limits)) return err;
  if (tls != nullptr) {
    if (core::Error err = c->handshake(endpoint, tls, limits)) return err;
  }

  // AUTH, SELECT and PING go out together; the first error reply decides.
  std::string batch;
  std::size_t replies = 0;
  if (!endpoint.password.empty()) {
    batch += endpoint.username.empty() ? commandOf({"AUTH", endpoint.password})
                                       : commandOf({"AUTH", endpoint.username, endpoint.password});
    ++replies;
  }
  if (endpoint.database != 0) {
    batch += commandOf({"SELECT", std::to_string(endpoint.database)});
    ++replies;
  }
  batch += commandOf({"PING"});
  ++replies;
  if (core::Error err = c->sendAll(batch, limits)) return err;
  core::Error refused;
  for (std::size_t i = 0; i < replies; ++i) {
    auto reply = c->readReply(limits);
    if (reply) continue;
    const auto* server = core::as<ServerError>(reply.error());
    if (server == nullptr) return reply.error();
    if (!refused) refused = unavailable("the server refused the connection: " + server->message);
  }
  if (refused) return refused;
  return c;
}

bool Connection::alive() {
  char buf[kReadChunk];
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) return true;
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
    if (ssl_ == nullptr) return false;  // EOF or bytes nobody asked for
    // TLS: the server may still send session tickets after the handshake;
    // OpenSSL takes them in, and only application data or EOF is fatal.
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    BIO_write(in_, buf, static_cast<int>(n));
    ERR_clear_error();
    char app;
    const int got = SSL_peek(ssl_, &app, 1);
    if (got > 0 || SSL_get_error(ssl_, got) != SSL_ERROR_WANT_READ) return false;
  }
}

}  // namespace velloran::redis::detail
