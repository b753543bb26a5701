#include "upstream/transport.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <mutex>

#include "core/strings.hpp"
#include "core/url.hpp"
#include "upstream/debug_transport.hpp"
#include "upstream/encoding.hpp"
#include "upstream/errors.hpp"
#include "upstream/libcurl.hpp"

namespace velloran::upstream {

namespace {

constexpr std::size_t kMaxIdleHandles = 32;

// The state of one transfer, handed to libcurl's callbacks.
struct Transfer {
  const TransportOptions* options = nullptr;
  ExchangeTrace* trace = nullptr;

  int status = 0;
  std::string reason;
  std::optional<std::string> retryAfter;
  curl_off_t contentLength = -1;
  bool headersDone = false;

  std::string body;
  std::size_t limit = 0;
  bool limitSet = false;
  bool cutAtCap = false;
};

std::string_view stripLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// "HTTP/1.1 503 Service Unavailable" -> 503, "Service Unavailable".
void parseStatusLine(std::string_view line, Transfer& x) {
  std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return;
  std::string_view rest = line.substr(sp + 1);
  int code = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
  if (ec != std::errc()) return;
  x.status = code;
  rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
  x.reason = std::string(core::trimSpace(rest));
  x.retryAfter.reset();
  x.contentLength = -1;
  x.headersDone = false;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Transfer*>(user);
  const std::string_view line = stripLineEnd(std::string_view(data, size * count));
  if (core::startsWith(line, "HTTP/")) {
    parseStatusLine(line, x);
  } else if (line.empty()) {
    if (x.status >= 200) x.headersDone = true;  // 1xx answers are followed by the real one
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = core::trimSpace(line.substr(colon + 1));
    if (core::equalsIgnoreCaseAscii(name, "Retry-After")) {
      if (!x.retryAfter) x.retryAfter = std::string(value);
    } else if (core::equalsIgnoreCaseAscii(name, "Content-Length")) {
      curl_off_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec == std::errc() && end == value.data() + value.size()) x.contentLength = n;
    }
  }
  return size * count;
}

size_t onWrite(char* data, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!x.limitSet) {
    x.limitSet = true;
    if (x.trace != nullptr) {
      x.limit = x.options->debugCap + 1;
    } else {
      x.limit = x.status == 200 ? x.options->successCap + 1 : x.options->errorCap;
    }
    if (x.contentLength > 0) {
      x.body.reserve(std::min(static_cast<std::size_t>(x.contentLength), x.limit));
    }
  }
  const std::size_t room = x.limit - x.body.size();
  if (n > room) {
    x.body.append(data, room);
    x.cutAtCap = true;
    return 0;  // stop the transfer: what is kept is all anyone reads
  }
  x.body.append(data, n);
  return n;
}

int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto& x = *static_cast<Transfer*>(user);
  if (type == CURLINFO_HEADER_IN) x.trace->responseHeader(std::string_view(data, size));
  return 0;
}

// The request URL as the trace shows it: the target and host the request
// goes to, and whether the host needs a name lookup at all. It is read by the
// same checked parser that built it, so "10.0.0.5.sslip.io" is a name here too.
class RequestURL {
 public:
  explicit RequestURL(const std::string& url) {
    if (auto u = core::parseURL(url)) u_ = std::move(*u);
  }

  bool ok() const { return u_.has_value(); }

  // target(): path and query, as in the request line.
  std::string target() const {
    if (!u_) return {};
    std::string out = u_->path.empty() ? std::string("/") : u_->path;
    if (u_->hasQuery) out.append("?").append(u_->query);
    return out;
  }
  // hostHeader(): host, and port when the URL names one.
  std::string hostHeader() const { return u_ ? u_->hostAndPort() : std::string(); }
  // ipLiteral(): the host is an IPv4 or an IPv6 address.
  bool ipLiteral() const {
    return u_ && (u_->hostKind == core::URL::HostKind::IPv4 || u_->hostKind == core::URL::HostKind::IPv6);
  }

 private:
  std::optional<core::URL> u_;
};

std::optional<core::Duration> micros(curl_off_t us) {
  if (us <= 0) return std::nullopt;
  return std::chrono::microseconds(us);
}

ExchangeTimings timingsOf(const LibCurl& curl, CURL* e, core::Duration total, bool answered, bool nameLookup) {
  curl_off_t dns = 0, conn = 0, tls = 0, ttfb = 0;
  long newConnections = 0;
  curl.easy_getinfo(e, CURLINFO_NAMELOOKUP_TIME_T, &dns);
  curl.easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &conn);
  curl.easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &tls);
  curl.easy_getinfo(e, CURLINFO_STARTTRANSFER_TIME_T, &ttfb);
  curl.easy_getinfo(e, CURLINFO_NUM_CONNECTS, &newConnections);
  ExchangeTimings t;
  t.total = total;
  if (answered) t.ttfb = micros(ttfb);
  if (answered && newConnections == 0) return t;  // a reused connection: no set-up phases
  if (nameLookup) t.dns = micros(dns);
  if (conn > 0) t.conn = micros(conn - dns);
  if (tls > 0 && conn > 0) t.tls = micros(tls - conn);
  return t;
}

// The method as the error texts write it: "Get", "Post".
std::string opName(std::string_view method) {
  std::string op = core::toLowerAscii(method);
  if (!op.empty()) op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

}  // namespace

namespace {

// One pooled easy handle with the multi handle that drives it. The multi
// handle keeps the handle's live connections between transfers; `origin`
// names the host they were last opened to.
struct Slot {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::string origin;
};

// "https://host:port" of a URL (the URL itself when it does not parse).
std::string originOf(std::string_view url) {
  auto u = core::parseURL(url);
  if (!u) return std::string(url);
  return u->scheme + "://" + u->hostAndPort();
}

}  // namespace

struct Transport::Pool {
  ~Pool() {
    if (curl == nullptr) return;
    for (Slot& s : idle) destroy(s);
    curl->share_cleanup(share);
  }

  // open(): libcurl and the caches its handles share, on the first
  // transfer; the same error for every transfer when libcurl is missing.
  core::Error open() {
    std::call_once(opened, [this] {
      auto lib = libcurl();
      if (!lib) {
        openError = lib.error();
        return;
      }
      curl = *lib;
      share = curl->share_init();
      curl->share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock);
      curl->share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
      curl->share_setopt(share, CURLSHOPT_USERDATA, this);
      curl->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    });
    return openError;
  }

  // acquire(): an idle slot, preferably one with a live connection to
  // `origin`, or a new one. Only after open() succeeded.
  Slot acquire(std::string_view origin) {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto it = std::find_if(idle.rbegin(), idle.rend(),
                               [&](const Slot& s) { return s.origin == origin; });
        const auto pos = it == idle.rend() ? idle.end() - 1 : std::prev(it.base());
        Slot s = std::move(*pos);
        idle.erase(pos);
        s.origin = std::string(origin);
        return s;
      }
    }
    return Slot{curl->easy_init(), curl->multi_init(), std::string(origin)};
  }

  void release(Slot s) {
    {
      std::lock_guard lock(mu);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(std::move(s));
        return;
      }
    }
    destroy(s);
  }

  void destroy(Slot& s) const {
    if (s.easy != nullptr) curl->easy_cleanup(s.easy);
    if (s.multi != nullptr) curl->multi_cleanup(s.multi);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data) % kLocks].unlock();
  }

  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  std::once_flag opened;
  core::Error openError;
  const LibCurl* curl = nullptr;  // set once open() succeeded
  CURLSH* share = nullptr;
  std::array<std::mutex, kLocks> locks;
  std::mutex mu;
  std::vector<Slot> idle;
};

namespace {

// headerError(): the refusal of a header line ("Name: value") that holds a
// CR, LF or NUL: libcurl would send it as given, so a value could end its
// header and add others, or a whole request. The text names the header,
// never its value (which may be the key).
core::Error headerError(std::string_view line) {
  if (line.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos) return {};
  std::string_view name = line.substr(0, line.find(':'));
  const bool token = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-';
  });
  return core::WrapText("header " + (token ? std::string(name) + " " : std::string()) +
                            "holds a CR, LF or NUL character; the request was not sent",
                        errInvalidHeaderValue());
}

}  // namespace

Transport::Transport(TransportOptions options)
    : options_(std::move(options)), pool_(std::make_unique<Pool>()) {}

Transport::~Transport() = default;

core::Result<HttpResponse> Transport::roundTrip(const core::Context& ctx, const HttpRequest& req,
                                                std::string_view secret) const {
  auto urlError = [&](core::Error err) {
    return core::Error::Of(URLError{opName(req.method), req.redactedURL, std::move(err)});
  };
  // Every header is checked, whatever filled it; nothing is sent otherwise.
  for (const std::string& h : req.headers) {
    if (core::Error err = headerError(h)) return err;
  }
  if (auto err = ctx.err()) return urlError(err);

  // The exchange ends at the earlier of the client timeout and the deadline.
  core::Duration limit = options_.timeout;
  bool deadlineBound = false;
  if (auto left = ctx.remaining(); left && (limit <= core::Duration::zero() || *left < limit)) {
    limit = *left;
    deadlineBound = true;
  }

  std::unique_ptr<ExchangeTrace> trace = ExchangeTrace::start(options_.httpDebug, req.redactedURL, secret);

  Transfer x;
  x.options = &options_;
  x.trace = trace.get();

  if (core::Error err = pool_->open()) return urlError(std::move(err));
  const LibCurl& curl = *pool_->curl;
  struct SlotGuard {
    Pool& pool;
    Slot slot;
    ~SlotGuard() { pool.release(std::move(slot)); }
  } guard{*pool_, pool_->acquire(req.origin.empty() ? originOf(req.url) : req.origin)};
  CURL* e = guard.slot.easy;
  CURLM* m = guard.slot.multi;
  if (e == nullptr || m == nullptr) {
    return urlError(core::Error::Of(NetworkError{"failed to create a transfer handle", false, {}}));
  }

  CurlSlist headers(curl);
  bool listed = true;
  for (const std::string& h : req.headers) listed = headers.append(h.c_str()) && listed;
  listed = headers.append("Expect:") && listed;  // no 100-continue round trip for big bodies
  if (!listed) return urlError(core::Error::Of(NetworkError{"failed to list the request headers", false, {}}));

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl.easy_reset(e);
  curl.easy_setopt(e, CURLOPT_SHARE, pool_->share);
  curl.easy_setopt(e, CURLOPT_URL, req.url.c_str());  // libcurl reports what is wrong with a bad one
  curl.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl.easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl.easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl.easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl.easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl.easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl.easy_setopt(e, CURLOPT_WRITEFUNCTION, &onWrite);
  curl.easy_setopt(e, CURLOPT_WRITEDATA, &x);
  if (req.method == "POST") {
    curl.easy_setopt(e, CURLOPT_POST, 1L);
    curl.easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    curl.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else {
    curl.easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  if (req.sendOnce) {
    // libcurl sends a request again, unasked, when a kept-alive connection
    // it reused closes before any answer, even after the whole body went out
    // and the upstream may have acted on it. It never does so on a new
    // connection, and a request that creates a job must not go twice.
    curl.easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  }
  if (limit > core::Duration::zero()) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
    curl.easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(ms, 1)));
  }
  std::optional<RequestURL> url;  // read only for the trace
  if (trace) {
    url.emplace(req.url);
    // The request is written before it is sent, so a request whose
    // connection fails is still in the trace.
    trace->writeRequest(requestDump(req.method, url->ok() ? url->target() : req.url, url->hostHeader(),
                                    req.headers, req.body));
    curl.easy_setopt(e, CURLOPT_VERBOSE, 1L);
    curl.easy_setopt(e, CURLOPT_DEBUGFUNCTION, &onDebug);
    curl.easy_setopt(e, CURLOPT_DEBUGDATA, &x);
  }

  // Drive the transfer; a cancelled context wakes the poll at once.
  const auto started = std::chrono::steady_clock::now();
  curl.multi_add_handle(m, e);
  CURLcode code = CURLE_OK;
  bool stoppedByContext = false;
  {
    core::Context::Registration wake = ctx.onCancel([&curl, m] { curl.multi_wakeup(m); });
    int running = 1;
    while (running > 0) {
      if (curl.multi_perform(m, &running) != CURLM_OK) break;
      if (running == 0) break;
      if (ctx.done()) {
        stoppedByContext = true;
        break;
      }
      if (curl.multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK) break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl.multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE) code = msg->data.result;
    }
  }
  curl.multi_remove_handle(m, e);
  const core::Duration elapsed = std::chrono::steady_clock::now() - started;

  // Classify the outcome.
  core::Error failure;
  if (stoppedByContext) {
    failure = ctx.err();
  } else if (code == CURLE_OPERATION_TIMEDOUT && deadlineBound) {
    failure = core::errDeadlineExceeded();
  } else if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && x.cutAtCap)) {
    std::string message = errbuf[0] != '\0' ? std::string(errbuf) : curl.easy_strerror(code);
    NetworkError net{message, false, {}};
    long osErrno = 0;
    curl.easy_getinfo(e, CURLINFO_OS_ERRNO, &osErrno);
    if (code == CURLE_OPERATION_TIMEDOUT) {
      net.Timeout = true;
    } else if (osErrno == ECONNRESET || message.find("Connection reset by peer") != std::string::npos) {
      net.Cause = errConnectionReset();
    } else if (code == CURLE_PARTIAL_FILE || code == CURLE_GOT_NOTHING) {
      net.Cause = errUnexpectedEOF();
    }
    failure = core::Error::Of(std::move(net));
  }

  if (trace) {
    trace->line(formatTimingLine(timingsOf(curl, e, elapsed, x.headersDone, !url->ipLiteral()),
                                 x.headersDone || !failure ? "ok" : "error: " + failure.text()));
  }
  if (failure && !x.headersDone) {
    if (trace) trace->line("Error during outgoing request roundtrip: " + failure.text());
    return urlError(failure);
  }

  HttpResponse resp;
  resp.status = x.status;
  resp.statusText = statusText(x.status, x.reason);
  resp.retryAfter = std::move(x.retryAfter);
  resp.body = std::move(x.body);
  resp.cutAtCap = x.cutAtCap;
  if (trace) {
    if (failure) {
      trace->line("Unable to read response body: " + failure.text());
      return urlError(core::Wrap("failed to read response body", failure));
    }
    if (trace->writeResponse(resp.body, options_.debugCap)) resp.cutAtCap = true;
  } else {
    resp.bodyError = failure;
  }
  return resp;
}

}  // namespace velloran::upstream
