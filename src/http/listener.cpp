#include "http/listener.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdint>
#include <deque>
#include <exception>
#include <unordered_map>

#include "core/log.hpp"
#include "core/strings.hpp"
#include "core/text_format.hpp"
#include "http/middlewares.hpp"
#include "http/proxy_protocol.hpp"
#include "http/request_head.hpp"

namespace velloran::http {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

class Session;

struct Listener::Shared : std::enable_shared_from_this<Listener::Shared> {
  explicit Shared(net::io_context& io) : ioc(io) {}

  net::io_context& ioc;
  ListenerOptions options;
  std::deque<tcp::acceptor> acceptors;  // one per address; a deque keeps their addresses
  std::atomic<bool> stopping{false};
  std::function<void(core::Error)> onFatal;

  std::mutex mu;
  std::condition_variable gone;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;

  void accept(tcp::acceptor& acceptor);
  void onAccept(tcp::acceptor& acceptor, boost::system::error_code ec, tcp::socket socket);
  void closeAcceptors();
};

namespace {

std::string remoteText(const tcp::socket& s) {
  beast::error_code ec;
  const tcp::endpoint ep = s.remote_endpoint(ec);
  if (ec) return {};
  net::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = a.to_v6().to_v4();
  return formatHostPort(a.to_string(), ep.port());
}

// RequestParser: Beast's request parser with a bound on each header line.
// Beast's field container throws std::length_error for a value of 64 KiB or
// more; a longer line is refused here first, as over the header limit.
class RequestParser final : public bhttp::request_parser<bhttp::string_body> {
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    if (name.size() + value.size() > kMaxFieldBytes) {
      ec = bhttp::error::header_limit;
      return;
    }
    get().insert(f, name, value);
  }
};

// malformed(): a read that failed on the bytes the client sent, as opposed
// to a client that went away or was too slow.
bool malformed(const beast::error_code& ec) {
  if (ec.category() != beast::error_code(bhttp::error::bad_method).category()) return false;
  return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message && ec != bhttp::error::need_more &&
         ec != bhttp::error::need_buffer && ec != bhttp::error::buffer_overflow && ec != bhttp::error::body_limit;
}

// unsafeField(): the name of a response header whose value would end the
// line early (CR, LF or NUL), or "" when every one is safe. Handlers check
// what they copy into headers; this is the last look before the wire.
std::string_view unsafeField(const Response& res) {
  for (const auto& f : res) {
    if (f.value().find_first_of(std::string_view("\r\n\0", 3)) != beast::string_view::npos) {
      return {f.name_string().data(), f.name_string().size()};
    }
  }
  return {};
}

}  // namespace

// Session: one connection. Everything runs on the connection's strand;
// answers computed elsewhere are posted to it.
//
// A connection goes round one cycle per request; `phase_` says where it is:
//
//   Idle ──► Reading ──► Answering ───────────────────────────► Idle (kept alive)
//                  └───► Computing ──► Answering                  or Closed
//                             └──────► Streaming ──► Ending ──►
//
// Idle also covers the PROXY header before the first request. Any phase can
// end in Closed. Beside the phase, `watching_` says a read is outstanding
// while an answer is computed or streamed (so a client that goes away
// cancels its call); it may outlive the answer, and then the next request is
// read once it returns.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, std::shared_ptr<Listener::Shared> shared)
      : stream_(std::move(socket)), sh_(std::move(shared)), keepAliveTimer_(stream_.get_executor()) {
    remote_ = remoteText(stream_.socket());
  }

  ~Session() {
    if (cancel_) cancel_();
    std::lock_guard lock(sh_->mu);
    sh_->sessions.erase(this);
    sh_->gone.notify_all();
  }

  void start() {
    {
      std::lock_guard lock(sh_->mu);
      sh_->sessions.emplace(this, weak_from_this());
    }
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->connStart_ = Clock::now();
      if (self->sh_->options.proxyProtocol) return self->readProxy();
      self->waitRequest(true);
    });
  }

  // closeIfIdle(): on shutdown; a connection between requests is closed,
  // one that is answering finishes first.
  void closeIfIdle() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->phase_ == Phase::Idle) self->close();
    });
  }
  void forceClose() {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

  // What the deferred answer's responder calls, each posted to the strand.
  void deferredSend(core::HandlerResponse r);
  void deferredStart(int status, core::HandlerHeaders headers);
  void deferredWrite(std::string chunk);
  void deferredEnd();
  void deferredHold();
  void deferredAbandon();

 private:
  enum class Phase : std::uint8_t {
    Idle,       // between requests: waiting for the next one's first byte
    Reading,    // reading a request's head and body
    Computing,  // the handler answers later, through its responder
    Answering,  // a whole answer is being written
    Streaming,  // an event stream is open
    Ending,     // the stream's end is queued; the cycle ends once it is out
    Closed,
  };

  // StreamPiece: what an event stream sends, in order: its head, then
  // pieces of data, then its end (chunked framing from Beast, unless the
  // client speaks HTTP/1.0, whose stream ends when the connection closes).
  struct StreamPiece {
    enum class Kind : std::uint8_t { Head, Data, End } kind;
    std::string data;
  };

  const Limits& limits() const { return sh_->options.limits; }

  void close() {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    keepAliveTimer_.cancel();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
    if (ex_ && !ex_->finishers.empty()) runFinishers(*ex_);
  }

  // --- PROXY header -------------------------------------------------------
  void readProxy() {
    stream_.expires_at(connStart_ + limits().proxyHeader);
    stream_.async_read_some(buffer_.prepare(512), beast::bind_front_handler(&Session::onProxy, shared_from_this()));
  }
  void onProxy(beast::error_code ec, std::size_t n) {
    if (ec) return close();
    buffer_.commit(n);
    const auto data = buffer_.cdata();
    const ProxyHeader h = parseProxyHeader(std::string_view(static_cast<const char*>(data.data()), data.size()));
    switch (h.state) {
      case ProxyParse::NeedMore:
        if (buffer_.size() > kMaxProxyV2Bytes) return close();
        return readProxy();
      case ProxyParse::Invalid: return close();  // refused before the HTTP layer
      case ProxyParse::Ok:
        buffer_.consume(h.consumed);
        if (!h.remoteAddr.empty()) remote_ = h.remoteAddr;
        return waitRequest(true);
    }
  }

  // --- reading a request --------------------------------------------------
  void waitRequest(bool first) {
    if (phase_ == Phase::Closed || sh_->stopping.load()) return close();
    phase_ = Phase::Idle;
    if (buffer_.size() > 0) return readHeader(first ? connStart_ : Clock::now());
    if (first) {
      stream_.expires_at(connStart_ + limits().readHeader);
    } else {
      stream_.expires_after(limits().idle);
    }
    stream_.async_read_some(buffer_.prepare(8192), [self = shared_from_this(), first](beast::error_code ec, std::size_t n) {
      if (ec) return self->close();
      self->buffer_.commit(n);
      self->readHeader(first ? self->connStart_ : Clock::now());
    });
  }

  void readHeader(Clock::time_point start) {
    phase_ = Phase::Reading;
    requestStart_ = start;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits().maxHeaderBytes));
    if (sh_->options.maxBodyBytes > 0) {
      parser_->body_limit(sh_->options.maxBodyBytes);
    } else {
      parser_->body_limit(boost::none);
    }
    stream_.expires_at(requestStart_ + limits().readHeader);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             beast::bind_front_handler(&Session::onHeader, shared_from_this()));
  }

  void onHeader(beast::error_code ec, std::size_t) {
    if (ec == bhttp::error::header_limit) return refuse(status::request_header_fields_too_large);
    if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted ||
        ec == net::error::connection_reset || ec == net::error::eof)
      return close();
    if (ec && ec != bhttp::error::body_limit) {
      core::logf(core::LogLevel::warn, "http: unreadable request from {}: {}", remote_, ec.message());
      return refuse(status::bad_request);
    }
    Request& head = parser_->get();
    if (const std::string_view fault = framingFault(head); !fault.empty()) {
      core::logf(core::LogLevel::warn, "http: refused request from {}: {}", remote_, fault);
      return refuse(status::bad_request);
    }
    auto path = adoptTarget(head);
    if (!path) {
      core::logf(core::LogLevel::warn, "http: refused request from {}: {}", remote_, path.error().text());
      return refuse(status::bad_request);
    }
    path_ = std::move(*path);
    if (ec == bhttp::error::body_limit) return onBody(ec, 0);  // a Content-Length over the limit
    if (core::equalsIgnoreCaseAscii(std::string_view(parser_->get()[field::expect]), "100-continue")) {
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(status::continue_, 11);
      stream_.expires_after(limits().write);
      return bhttp::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code wec, std::size_t) {
        if (wec) return self->close();
        self->readBody();
      });
    }
    readBody();
  }

  void readBody() {
    stream_.expires_at(requestStart_ + limits().read);
    bhttp::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&Session::onBody, shared_from_this()));
  }

  // refuse(): an answer from the server itself (a request it could not
  // read), then the connection closes. The body repeats the status line.
  void refuse(status s) {
    auto res = std::make_shared<Response>(s, 11);
    res->set(field::content_type, "text/plain; charset=utf-8");
    res->set(field::connection, "close");
    const beast::string_view reason = res->reason();
    res->body() = std::to_string(res->result_int()) + " " + std::string(reason.data(), reason.size());
    res->prepare_payload();
    stream_.expires_after(limits().write);
    bhttp::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code, std::size_t) { self->close(); });
  }

  void onBody(beast::error_code ec, std::size_t) {
    const bool tooLarge = ec == bhttp::error::body_limit;
    if (malformed(ec)) {  // a bad chunk size or the like: say so before closing
      core::logf(core::LogLevel::warn, "http: unreadable request body from {}: {}", remote_, ec.message());
      return refuse(status::bad_request);
    }
    if (ec && !tooLarge) return close();  // cut short, timed out, or gone
    stream_.expires_never();

    ex_ = std::make_unique<Exchange>();
    ex_->req = parser_->release();
    ex_->decodedPath = std::move(path_);
    parser_.reset();
    if (tooLarge) ex_->req.body().clear();
    ex_->bodyTooLarge = tooLarge;
    ex_->closeAfter = tooLarge;
    ex_->remoteAddr = remote_;
    auto [ctx, cancel] = core::Context::background().withCancel();
    ex_->ctx = std::move(ctx);
    cancel_ = std::move(cancel);
    ex_->defer = [this] { return makeResponder(); };

    try {
      sh_->options.handler(*ex_);
    } catch (const std::exception& e) {
      core::logf(core::LogLevel::error, "http: panic serving {}: {}", remote_, e.what());
      crashed();
      return;
    } catch (...) {
      core::logf(core::LogLevel::error, "http: panic serving {}", remote_);
      crashed();
      return;
    }
    if (ex_->deferred) {
      phase_ = Phase::Computing;
      return watchClient();
    }
    writeWhole();
  }

  void crashed() {
    ex_->deferred = false;
    ex_->res = Response();
    setPlain(ex_->res, status::internal_server_error, "Internal Server Error\n");
    ex_->closeAfter = true;
    writeWhole();
  }

  bool keepAlive() const { return ex_->req.keep_alive() && !ex_->closeAfter && !sh_->stopping.load(); }

  // --- whole answers ------------------------------------------------------
  // refuseUnsafeHeaders(): an answer with a header that would split the
  // response becomes a plain 500.
  void refuseUnsafeHeaders() {
    if (const std::string_view name = unsafeField(ex_->res); !name.empty()) {
      core::logf(core::LogLevel::warn, "http: answer to {} dropped: header {} holds a line break", remote_, core::quote(name));
      ex_->res = Response();
      setPlain(ex_->res, status::internal_server_error, "Internal Server Error\n");
      ex_->closeAfter = true;
    }
  }

  void writeWhole() {
    phase_ = Phase::Answering;
    refuseUnsafeHeaders();
    Response& res = ex_->res;
    res.version(ex_->req.version());
    const bool keep = keepAlive();
    res.keep_alive(keep);
    res.prepare_payload();
    runFinishers(*ex_);
    if (ex_->req.method() == verb::head) {
      auto head = std::make_shared<bhttp::response<bhttp::empty_body>>(std::move(res.base()));
      head->set(field::content_length, std::to_string(res.body().size()));
      stream_.expires_after(limits().write);
      auto sr = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*head);
      sr->split(true);
      return bhttp::async_write_header(stream_, *sr, [self = shared_from_this(), head, sr, keep](beast::error_code ec, std::size_t) {
        self->afterAnswer(ec, keep);
      });
    }
    auto msg = std::make_shared<Response>(std::move(res));
    stream_.expires_after(limits().write);
    bhttp::async_write(stream_, *msg, [self = shared_from_this(), msg, keep](beast::error_code ec, std::size_t) {
      self->afterAnswer(ec, keep);
    });
  }

  // afterAnswer(): the cycle ends; the next request is read, at once or
  // when the watch read returns.
  void afterAnswer(beast::error_code ec, bool keep) {
    ex_.reset();
    if (cancel_) {
      cancel_();
      cancel_ = nullptr;
    }
    if (ec || !keep) return close();
    stream_.expires_never();
    if (watching_) {
      phase_ = Phase::Idle;
      beast::error_code ignored;
      stream_.socket().cancel(ignored);
      return;
    }
    waitRequest(false);
  }

  // --- deferred answers ---------------------------------------------------
  std::shared_ptr<mcp::HttpResponder> makeResponder();

  // watchClient(): a read while the answer is computed, so that a client
  // that goes away cancels its request. Bytes of a next (pipelined) request
  // are kept for later.
  void watchClient() {
    watching_ = true;
    stream_.socket().async_read_some(
        net::buffer(watchBuf_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
          self->watching_ = false;
          if (ec && ec != net::error::operation_aborted) return self->clientGone();
          if (!ec) {
            net::buffer_copy(self->buffer_.prepare(n), net::buffer(self->watchBuf_.data(), n));
            self->buffer_.commit(n);
          }
          if (self->phase_ == Phase::Idle) self->waitRequest(false);  // the answer went out meanwhile
        });
  }

  void clientGone() {
    if (cancel_) cancel_();
    close();
  }

  // --- event streams ------------------------------------------------------
  bool chunked() const { return ex_->req.version() >= 11; }

  void queue(StreamPiece piece) {
    out_.push_back(std::move(piece));
    if (out_.size() == 1) writeFront();
  }

  // writeFront(): writes the first queued piece; the others wait for it.
  void writeFront() {
    StreamPiece& piece = out_.front();
    auto done = beast::bind_front_handler(&Session::onPieceWritten, shared_from_this());
    stream_.expires_after(limits().write);
    switch (piece.kind) {
      case StreamPiece::Kind::Head: return bhttp::async_write_header(stream_, streamHead_->serializer, std::move(done));
      case StreamPiece::Kind::Data:
        if (chunked()) return net::async_write(stream_, bhttp::make_chunk(net::buffer(piece.data)), std::move(done));
        return net::async_write(stream_, net::buffer(piece.data), std::move(done));
      case StreamPiece::Kind::End: return net::async_write(stream_, bhttp::make_chunk_last(), std::move(done));
    }
  }

  void onPieceWritten(beast::error_code ec, std::size_t) {
    if (ec || phase_ == Phase::Closed) return close();
    stream_.expires_never();
    out_.pop_front();
    if (!out_.empty()) return writeFront();
    if (phase_ == Phase::Ending) finishStream();
  }

  void finishStream() {
    keepAliveTimer_.cancel();
    streamHead_.reset();
    const bool keep = keepAlive();
    runFinishers(*ex_);
    afterAnswer({}, keep);
  }

  void scheduleKeepAlive() {
    keepAliveTimer_.expires_after(limits().keepAliveComment);
    keepAliveTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->phase_ != Phase::Streaming) return;
      self->queue({StreamPiece::Kind::Data, ": keepalive\n\n"});
      self->scheduleKeepAlive();
    });
  }

  friend class SessionResponder;

  // StreamHead: the head of an event stream and its serializer.
  struct StreamHead {
    explicit StreamHead(bhttp::response_header<> fields) : message(std::move(fields)), serializer(message) {}
    bhttp::response<bhttp::empty_body> message;
    bhttp::response_serializer<bhttp::empty_body> serializer;
  };

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::string path_;  // the request's decoded path, from its head
  std::shared_ptr<Listener::Shared> sh_;
  net::steady_timer keepAliveTimer_;
  std::string remote_;
  std::unique_ptr<Exchange> ex_;
  core::CancelFunc cancel_;
  Clock::time_point connStart_{};
  Clock::time_point requestStart_{};
  std::array<char, 4096> watchBuf_{};
  std::deque<StreamPiece> out_;  // the front is being written
  std::unique_ptr<StreamHead> streamHead_;
  Phase phase_ = Phase::Idle;
  bool watching_ = false;
};

// SessionResponder: the MCP transport's way back to the connection.
class SessionResponder final : public mcp::HttpResponder {
 public:
  explicit SessionResponder(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  void send(core::HandlerResponse r) override { post([r = std::move(r)](Session& s) mutable { s.deferredSend(std::move(r)); }); }
  void startStream(int st, core::HandlerHeaders h) override {
    post([st, h = std::move(h)](Session& s) mutable { s.deferredStart(st, std::move(h)); });
  }
  void write(std::string c) override { post([c = std::move(c)](Session& s) mutable { s.deferredWrite(std::move(c)); }); }
  void end() override { post([](Session& s) { s.deferredEnd(); }); }
  void hold() override { post([](Session& s) { s.deferredHold(); }); }
  void abandon() override { post([](Session& s) { s.deferredAbandon(); }); }

 private:
  template <class F>
  void post(F&& f) {
    net::post(s_->stream_.get_executor(), [s = s_, f = std::forward<F>(f)]() mutable { f(*s); });
  }
  std::shared_ptr<Session> s_;
};

std::shared_ptr<mcp::HttpResponder> Session::makeResponder() {
  return std::make_shared<SessionResponder>(shared_from_this());
}

void Session::deferredSend(core::HandlerResponse r) {
  if (phase_ != Phase::Computing) return;  // answered, or closed (the finishers ran then)
  ex_->res.result(static_cast<unsigned>(r.status));
  for (auto& [name, value] : r.headers) ex_->res.set(name, value);
  ex_->res.body() = std::move(r.body);
  writeWhole();
}

void Session::deferredStart(int st, core::HandlerHeaders headers) {
  if (phase_ != Phase::Computing) return;
  phase_ = Phase::Streaming;
  Response& res = ex_->res;
  res.result(static_cast<unsigned>(st));
  for (auto& [name, value] : headers) res.set(name, value);
  if (const std::string_view name = unsafeField(res); !name.empty()) {
    core::logf(core::LogLevel::warn, "http: event stream to {} dropped: header {} holds a line break", remote_, core::quote(name));
    return close();
  }
  // An HTTP/1.0 client reads no chunks: its stream ends when the connection
  // closes.
  if (!chunked()) ex_->closeAfter = true;
  res.erase(field::content_length);
  if (chunked()) res.set(field::transfer_encoding, "chunked");
  res.set(field::connection, keepAlive() ? "keep-alive" : "close");
  streamHead_ = std::make_unique<StreamHead>(res.base());
  streamHead_->message.version(11);
  queue({StreamPiece::Kind::Head, {}});
}

void Session::deferredWrite(std::string data) {
  // An empty chunk would read as the stream's end.
  if (phase_ != Phase::Streaming || data.empty()) return;
  queue({StreamPiece::Kind::Data, std::move(data)});
}

void Session::deferredEnd() {
  if (phase_ != Phase::Streaming) return;
  phase_ = Phase::Ending;
  if (chunked()) return queue({StreamPiece::Kind::End, {}});
  if (out_.empty()) finishStream();
}

void Session::deferredHold() {
  if (phase_ == Phase::Streaming) scheduleKeepAlive();
}

void Session::deferredAbandon() {
  if (ex_) close();
}

void Listener::Shared::accept(tcp::acceptor& acceptor) {
  acceptor.async_accept(net::make_strand(ioc), [self = shared_from_this(), &acceptor](beast::error_code ec,
                                                                                      tcp::socket socket) {
    self->onAccept(acceptor, ec, std::move(socket));
  });
}

void Listener::Shared::onAccept(tcp::acceptor& acceptor, boost::system::error_code ec, tcp::socket socket) {
  if (stopping.load()) return;
  if (ec) {
    if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
        ec == net::error::connection_aborted || ec == net::error::connection_reset) {
      core::logf(core::LogLevel::warn, "http: accept error: {}; retrying", ec.message());
      auto timer = std::make_shared<net::steady_timer>(acceptor.get_executor(), std::chrono::milliseconds(50));
      timer->async_wait([self = shared_from_this(), timer, &acceptor](beast::error_code) { self->accept(acceptor); });
      return;
    }
    if (onFatal) onFatal(core::Error::New("accept: " + ec.message()));
    return;
  }
  socket.set_option(tcp::no_delay(true), ec);
  std::make_shared<Session>(std::move(socket), shared_from_this())->start();
  accept(acceptor);
}

// closeAcceptors(): each on its own strand, where its accepts run.
void Listener::Shared::closeAcceptors() {
  for (tcp::acceptor& a : acceptors) {
    net::post(a.get_executor(), [self = shared_from_this(), &a] {
      beast::error_code ec;
      a.close(ec);
    });
  }
}

Listener::Listener(net::io_context& ioc, ListenerOptions options) : shared_(std::make_shared<Shared>(ioc)) {
  shared_->options = std::move(options);
}

Listener::~Listener() {
  shared_->stopping.store(true);
  beast::error_code ec;
  for (tcp::acceptor& a : shared_->acceptors) a.close(ec);
}

namespace {

// openAcceptor(): `a` listening on `ep`; a wildcard IPv6 address takes IPv4
// connections too.
beast::error_code openAcceptor(tcp::acceptor& a, const tcp::endpoint& ep) {
  beast::error_code ec;
  a.open(ep.protocol(), ec);
  if (!ec && ep.address().is_v6() && ep.address().is_unspecified()) a.set_option(net::ip::v6_only(false), ec);
  if (!ec && ep.address().is_v6() && !ep.address().is_unspecified()) a.set_option(net::ip::v6_only(true), ec);
  if (!ec) a.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    a.close(ignored);
  }
  return ec;
}

bool addressMissing(const beast::error_code& ec) {
  return ec == boost::system::errc::address_not_available || ec == net::error::address_family_not_supported;
}

}  // namespace

core::Result<unsigned short> Listener::bind(const std::vector<std::string>& at, unsigned short port, bool skipMissing) {
  std::deque<tcp::acceptor>& acceptors = shared_->acceptors;
  auto fail = [&](std::string_view where, const beast::error_code& ec) -> core::Error {
    for (tcp::acceptor& a : acceptors) {
      beast::error_code ignored;
      a.close(ignored);
    }
    acceptors.clear();
    return core::Error::New("listen tcp " + std::string(where) + ": " + ec.message());
  };
  if (at.empty()) {
    // Every interface: IPv6 with IPv4 mapped when the host has IPv6, else IPv4.
    tcp::acceptor& a = acceptors.emplace_back(net::make_strand(shared_->ioc));
    beast::error_code ec = openAcceptor(a, tcp::endpoint(tcp::v6(), port));
    if (ec) ec = openAcceptor(a, tcp::endpoint(tcp::v4(), port));
    if (ec) return fail(":" + std::to_string(port), ec);
    return a.local_endpoint().port();
  }
  for (const std::string& text : at) {
    beast::error_code ec;
    const net::ip::address addr = net::ip::make_address(text, ec);
    const tcp::endpoint ep(addr, port);
    const std::string where = formatHostPort(text, port);
    if (ec) return fail(where, ec);
    tcp::acceptor& a = acceptors.emplace_back(net::make_strand(shared_->ioc));
    ec = openAcceptor(a, ep);
    if (ec && skipMissing && addressMissing(ec)) {
      acceptors.pop_back();
      continue;
    }
    if (ec) return fail(where, ec);
    port = a.local_endpoint().port();  // the next addresses take the port the first one got
  }
  if (acceptors.empty()) {
    return fail(formatHostPort(at.front(), port), make_error_code(boost::system::errc::address_not_available));
  }
  return port;
}

std::vector<std::string> Listener::addresses() const {
  std::vector<std::string> out;
  for (const tcp::acceptor& a : shared_->acceptors) {
    beast::error_code ec;
    const tcp::endpoint ep = a.local_endpoint(ec);
    if (!ec) out.push_back(formatHostPort(ep.address().to_string(), ep.port()));
  }
  return out;
}

void Listener::start(std::function<void(core::Error)> onFatal) {
  shared_->onFatal = std::move(onFatal);
  for (tcp::acceptor& a : shared_->acceptors) {
    net::post(a.get_executor(), [s = shared_, &a] { s->accept(a); });
  }
}

bool Listener::shutdown(std::chrono::milliseconds deadline) {
  Shared& s = *shared_;
  s.stopping.store(true);
  s.closeAcceptors();
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(s.mu);
    for (auto& [p, w] : s.sessions) {
      if (auto sp = w.lock()) live.push_back(std::move(sp));
    }
  }
  for (auto& sp : live) sp->closeIfIdle();
  live.clear();
  std::unique_lock lock(s.mu);
  if (s.gone.wait_for(lock, deadline, [&] { return s.sessions.empty(); })) return true;
  for (auto& [p, w] : s.sessions) {
    if (auto sp = w.lock()) live.push_back(std::move(sp));
  }
  lock.unlock();
  for (auto& sp : live) sp->forceClose();
  return false;
}

}  // namespace velloran::http
