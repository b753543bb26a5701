/*
 * Accepts loopback connections and plays one HTTP exchange after another on each. A Listener gives
 * every accepted socket its own strand and hands it to a Session, which loops through reading the
 * header, reading the body, asking Sim for a Reply, waiting out a delay if there is one, and
 * writing. Each pending operation holds a shared_ptr to its Session, so a connection lives exactly
 * as long as it has work outstanding. Server owns the io_context behind all this; listen() must
 * succeed before run() has connections to serve.
 */
#include "sim/server.hpp"

#include <fmt/format.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "core/strings.hpp"

namespace velloran::sim {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(120);

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, Sim& sim, std::size_t bodyLimit)
      : stream_(std::move(socket)), timer_(stream_.get_executor()), sim_(sim),
        bodyLimit_(bodyLimit) {
    // A client may already be gone by now, which makes remote_endpoint() fail. The error is taken
    // through `ec` rather than thrown, and peer_ then stays empty.
    beast::error_code ec;
    const auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_ = ep.address().to_string();
  }

  void run() {
    // The accept handler runs on the listener's executor, not on this socket's strand. Dispatching
    // moves the first read onto the strand, where the later handlers run too, so the members need
    // no lock.
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&Session::doRead, shared_from_this()));
  }

 private:
  void doRead() {
    // A Beast parser handles a single message, so each request on a kept-alive connection gets a
    // new one. buffer_ is kept, because it may already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(bodyLimit_);
    parser_->header_limit(64 * 1024);
    stream_.expires_after(kIdleTimeout);
    // The header is read on its own so that onHeader() can answer "Expect: 100-continue" before
    // the client sends its body.
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::onHeader, shared_from_this()));
  }

  void onHeader(beast::error_code ec, std::size_t) {
    if (ec) return onReadError(ec);
    const auto& msg = parser_->get();
    if (core::equalsIgnoreCaseAscii(msg[http::field::expect], "100-continue")) {
      // Asio does not copy the buffer, so the text sits in a member until the write is done. The
      // body read starts from the completion handler, after the client has been told to go on.
      continue_ = std::make_shared<const std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      net::async_write(stream_, net::buffer(*continue_),
                       [self = shared_from_this()](beast::error_code wec, std::size_t) {
                         if (wec) return self->close();
                         self->readBody();
                       });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Session::onRead, shared_from_this()));
  }

  void onReadError(beast::error_code ec) {
    // Both read steps report here. An oversized body is the one failure that gets an answer; the
    // rest of that body is still unread in the stream, so the connection cannot be reused for
    // another request and keepAlive_ is cleared.
    if (ec == http::error::body_limit) {
      pending_ = Reply::json(413, R"({"code":413,"messages":"request body too large"})");
      keepAlive_ = false;
      return send();
    }
    // end_of_stream, timeouts and resets end the connection quietly.
    close();
  }

  void onRead(beast::error_code ec, std::size_t) {
    if (ec) return onReadError(ec);
    auto msg = parser_->release();
    // Taken now because send() and onWrite() need it after `msg` is gone.
    keepAlive_ = msg.keep_alive();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.headers.reserve(16);
    // Names and values are copied into strings, since the views from Beast point into a message
    // that ends with this function.
    for (const auto& f : msg) req.headers.emplace_back(f.name_string(), f.value());
    req.body = std::move(msg.body());
    req.peer = peer_;
    pending_ = sim_.handle(std::move(req));
    if (pending_.delayMs > 0) {
      // The wait is asynchronous, so a delayed reply holds up its own connection but no thread.
      // The timer shares the stream's executor, which keeps send() on the strand.
      timer_.expires_after(std::chrono::milliseconds(pending_.delayMs));
      timer_.async_wait([self = shared_from_this()](beast::error_code tec) {
        if (tec) return self->close();
        self->send();
      });
      return;
    }
    send();
  }

  void send() {
    if (pending_.reset) return resetConnection();
    const bool cut = pending_.truncateAt.has_value();
    // A cut body forces "Connection: close", whatever the client asked for, as nothing can follow
    // an incomplete message.
    head_ = responseHead(pending_, keepAlive_ && !cut);
    std::size_t bodyBytes = pending_.bodySize();
    if (pending_.status == 204 || pending_.status == 304) bodyBytes = 0;
    // With a body of 5000 bytes and truncateAt 100, the head announces 5000 and 100 are sent. With
    // truncateAt 9000 all 5000 go out, but onWrite() still closes the connection.
    if (cut) bodyBytes = std::min(bodyBytes, *pending_.truncateAt);
    // Head and body go out in one gathered write without being joined. The buffers only refer to
    // head_ and pending_.body, so neither may change before onWrite() runs.
    std::array<net::const_buffer, 2> buffers{
        net::buffer(head_), net::buffer(pending_.body ? pending_.body->data() : "", bodyBytes)};
    // The deadline from doRead() has been running through the read and any delay; this gives the
    // write its own full period.
    stream_.expires_after(kIdleTimeout);
    net::async_write(stream_, buffers,
                     beast::bind_front_handler(&Session::onWrite, shared_from_this()));
  }

  void onWrite(beast::error_code ec, std::size_t) {
    if (ec) return close();
    if (pending_.truncateAt) return close();  // the client sees the body end early
    if (!keepAlive_) return close();
    // Dropping the old Reply releases its share of the body while the connection waits, idle, for
    // the next request.
    pending_ = Reply();
    doRead();
  }

  void resetConnection() {
    beast::error_code ec;
    auto& sock = stream_.socket();
    // Lingering with a timeout of zero makes close() discard unsent data and send RST instead of
    // the normal FIN, which the client sees as a connection reset.
    sock.set_option(net::socket_base::linger(true, 0), ec);
    sock.close(ec);
  }

  void close() {
    // Errors are ignored on purpose: the peer may have closed first, and there is nothing left to
    // do for this connection.
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  // Declared before timer_, whose initializer asks this stream for its executor.
  beast::tcp_stream stream_;
  net::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Sim& sim_;
  const std::size_t bodyLimit_;
  std::string peer_;
  bool keepAlive_ = true;
  Reply pending_;
  std::string head_;
  std::shared_ptr<const std::string> continue_;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(net::io_context& ioc, tcp::acceptor&& acceptor, Sim& sim, std::size_t bodyLimit)
      : ioc_(ioc), acceptor_(std::move(acceptor)), sim_(sim), bodyLimit_(bodyLimit) {}

  void run() { doAccept(); }
  void stop() {
    net::post(acceptor_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->acceptor_.close(ec);
    });
  }

 private:
  void doAccept() {
    acceptor_.async_accept(net::make_strand(ioc_),
                           beast::bind_front_handler(&Listener::onAccept, shared_from_this()));
  }

  void onAccept(beast::error_code ec, tcp::socket socket) {
    // A cancelled accept or a closed acceptor ends the loop here, by not starting another accept.
    // Other errors, such as running out of descriptors, are logged and accepting goes on.
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (!ec) {
      beast::error_code nd;
      socket.set_option(tcp::no_delay(true), nd);
      std::make_shared<Session>(std::move(socket), sim_, bodyLimit_)->run();
    } else {
      core::logf("accept failed: {}", ec.message());
    }
    doAccept();
  }

  net::io_context& ioc_;
  tcp::acceptor acceptor_;
  Sim& sim_;
  const std::size_t bodyLimit_;
};

}  // namespace

// `sim` and `config` are references, so the caller must keep both alive as long as the Server.
// `ioc` is declared before the signal set and the listener and is therefore destroyed after them,
// as their I/O objects require.
struct Server::Impl {
  Impl(Sim& s, const Config& c) : sim(s), config(c), ioc(std::max(1, c.threads)), signals(ioc, SIGINT, SIGTERM) {}
  Sim& sim;
  const Config& config;
  net::io_context ioc;
  net::signal_set signals;
  std::shared_ptr<Listener> listener;
};

Server::Server(Sim& sim, const Config& config) : impl_(std::make_unique<Impl>(sim, config)) {}
Server::~Server() = default;

core::Result<std::uint16_t> Server::listen() {
  beast::error_code ec;
  const auto address = net::ip::make_address(impl_->config.bind, ec);
  if (ec) return core::Error::New(fmt::format("invalid listen address \"{}\": {}", impl_->config.bind, ec.message()));
  if (!address.is_loopback()) {
    return core::Error::New(fmt::format("listen address {} is not a loopback address", impl_->config.bind));
  }
  const tcp::endpoint endpoint(address, impl_->config.port);
  tcp::acceptor acceptor(impl_->ioc);
  // The lambda captures `ec` by reference, so the message shows the error of the step that has
  // just failed.
  auto fail = [&](std::string_view what) {
    return core::Error::New(fmt::format("cannot listen on {}:{}: {}: {}", address.to_string(),
                                        impl_->config.port, what, ec.message()));
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("open");
  // Has to come before bind() to have an effect; it lets a restart bind while old connections on
  // the port are still in TIME_WAIT.
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return fail("set_option");
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind");
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  // Read back from the socket because a configured port of 0 lets the system choose one.
  const std::uint16_t port = acceptor.local_endpoint().port();
  impl_->listener = std::make_shared<Listener>(impl_->ioc, std::move(acceptor), impl_->sim,
                                               impl_->config.maxBodyBytes);
  // This queues the first accept, but its handler does not run until Server::run() drives the
  // io_context. Until then the kernel holds new connections in the backlog.
  impl_->listener->run();
  return port;
}

void Server::run() {
  impl_->signals.async_wait([this](beast::error_code ec, int sig) {
    if (ec) return;
    core::logf("signal {} received, stopping", sig);
    stop();
  });
  std::vector<std::thread> threads;
  // Starts at 1 because the calling thread serves as well: with `threads` at 4, three are spawned.
  // A value of 1 or less leaves the caller alone.
  for (int i = 1; i < impl_->config.threads; ++i) threads.emplace_back([this] { impl_->ioc.run(); });
  impl_->ioc.run();
  for (auto& t : threads) t.join();
}

// Asio drops out of run() without waiting for pending handlers, so delayed replies and unfinished
// writes are abandoned rather than drained.
void Server::stop() { impl_->ioc.stop(); }

}  // namespace velloran::sim
