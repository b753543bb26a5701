/*
 * Turns one HTTP POST into either an immediate refusal or acknowledgement, or a call run on a
 * worker pool whose answer leaves as one JSON body or as an event stream. planHttpRequest()
 * decides without touching shared state; serve() then registers the call in calls_ and submits a
 * task that passes the message and an HttpSink to the server. The sink picks the form of the
 * answer, and the task settles what happens to the connection when no reply was made. The mutex of
 * StreamableHttp ties calls_, held_ and stopping_ together, so a call or held stream is either
 * seen by shutdown() or itself sees that serving has stopped.
 */
#include "mcp/streamable_http.hpp"

#include <algorithm>
#include <array>
#include <thread>

#include "core/base64.hpp"
#include "core/json_writer.hpp"
#include "core/strings.hpp"
#include "mcp/server.hpp"
#include "mcp/sink.hpp"

namespace velloran::mcp {

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Transport-level refusals use the code the official SDKs use for them.
constexpr int kTransportError = -32000;

// The gate for stateless-era requests: planHttpRequest() answers 404 for a method missing here, so
// a new one must be added before the server can ever see it. Handshake-era requests are not
// checked against this list.
constexpr std::array<std::string_view, 12> kModernRequestMethods{
    "server/discover", "tools/list",    "tools/call",          "prompts/list",             "prompts/get",
    "resources/list",  "resources/read", "completion/complete", "resources/templates/list", "subscriptions/listen",
    "tasks/get",       "tasks/cancel"};  // the last two: the tasks extension

// mediaType(): the lower-cased type/subtype of a Content-Type or Accept
// element, without parameters.
std::string mediaType(std::string_view value) {
  // Without a ';' find() gives npos and substr() keeps the whole value. "Application/JSON;
  // charset=utf-8" becomes "application/json".
  return core::toLowerAscii(core::trimBlanks(value.substr(0, value.find(';'))));
}

// zeroQuality(): the element's parameters set q=0 (not acceptable).
bool zeroQuality(std::string_view element) {
  // Skips the media type, then walks the parameters until the first one starting with "q=", which
  // decides. For "text/html;level=1;q=0.0" the second round finds "0.0", made only of zeros and
  // dots, hence true; "q=0.5" stops at the 5 and gives false.
  std::size_t semi = element.find(';');
  while (semi != std::string_view::npos) {
    element.remove_prefix(semi + 1);
    semi = element.find(';');
    const std::string param = core::toLowerAscii(core::trimBlanks(element.substr(0, semi)));
    if (param.starts_with("q=")) {
      const std::string_view q = std::string_view(param).substr(2);
      return !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
    }
  }
  return false;
}

struct Acceptance {
  bool json = false;
  bool sse = false;
};

// acceptance(): which of the two answer forms the Accept header allows; no
// header allows both.
Acceptance acceptance(std::string_view accept) {
  if (core::trimBlanks(accept).empty()) return {true, true};
  Acceptance a;
  for (const std::string& element : core::split(accept, ',')) {
    if (zeroQuality(element)) continue;
    const std::string type = mediaType(element);
    // Flags are only ever set, so neither the order of the elements nor a nonzero q value matters.
    // A client that accepts both forms leaves the choice to HttpSink.
    if (type == "*/*") a.json = a.sse = true;
    if (type == "application/json" || type == "application/*") a.json = true;
    if (type == "text/event-stream" || type == "text/*") a.sse = true;
  }
  return a;
}

// headerValue(): a standard header's value, trimmed; a `=?base64?...?=`
// sentinel is decoded. nullopt for a malformed sentinel.
std::optional<std::string> headerValue(std::string_view raw) {
  raw = core::trimBlanks(raw);
  constexpr std::string_view kOpen = "=?base64?", kClose = "?=";
  // The size test keeps the two markers from sharing a '?': "=?base64?=" has 10 characters, starts
  // and ends as required, yet 10 - 9 - 2 would wrap around in the length below. Such a value is
  // returned as plain text.
  if (!raw.starts_with(kOpen) || !raw.ends_with(kClose) || raw.size() < kOpen.size() + kClose.size())
    return std::string(raw);
  auto decoded = core::base64Decode(raw.substr(kOpen.size(), raw.size() - kOpen.size() - kClose.size()));
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// Passes a default RequestId, not that of the message, even when checkLegacyVersionHeader() calls
// it after the body was parsed.
core::HandlerResponse transportError(int status, std::string message) {
  return httpErrorResponse(status, RequestId(), RpcError{kTransportError, std::move(message), std::nullopt, {}});
}

// headerMismatch(): the answer to a request (`id`) whose standard header
// says other than its body.
core::HandlerResponse headerMismatch(const RequestId& id, std::string_view header, std::string_view problem,
                                     std::string_view sent, std::string_view body) {
  json::object mismatch;
  mismatch["header"] = header;
  mismatch["body"] = body;
  json::object data;
  data["mismatch"] = std::move(mismatch);
  // The value sent appears only in the message text, and only when there is one; the structured
  // data holds just the header name and the body's value.
  return httpErrorResponse(400, id,
                           RpcError{code::kHeaderMismatch,
                                    "Header mismatch: " + std::string(header) + " " + std::string(problem) +
                                        (sent.empty() ? "" : " (sent " + std::string(sent) + ")"),
                                    json::value(std::move(data)),
                                    {}});
}

// checkModernHeaders(): the standard headers of a stateless-era POST must
// repeat what the body says; requests must carry them.
std::optional<core::HandlerResponse> checkModernHeaders(const core::HandlerRequest& req, const Message& msg) {
  // A notification may leave the headers out, but one that it does send must still agree with the
  // body.
  const bool required = msg.kind == Message::Kind::Request;
  struct Check {
    std::string_view header;
    std::optional<std::string> body;  // nullopt: the body has no such field
  };
  // Stays empty for other methods, and when the field is absent or not a string; Mcp-Name is then
  // not checked at all. For resources/read the header repeats the uri, otherwise the name.
  std::optional<std::string> name;
  const std::string_view nameField = msg.method == "resources/read" ? "uri" : "name";
  if (msg.method == "tools/call" || msg.method == "prompts/get" || msg.method == "resources/read") {
    if (const json::value* v = msg.params.if_contains(nameField); v != nullptr && v->is_string())
      name = std::string(v->get_string());
  }
  const Check checks[] = {
      {"MCP-Protocol-Version", msg.protocolVersion},
      {"Mcp-Method", msg.method},
      {"Mcp-Name", name},
  };
  // The first failing check decides the answer, so a wrong version is reported before a wrong
  // method or name.
  for (const Check& c : checks) {
    if (!c.body) continue;
    const std::string_view raw = req.header(c.header);
    if (core::trimBlanks(raw).empty()) {
      if (required) return headerMismatch(msg.id, c.header, "is required", {}, *c.body);
      continue;
    }
    // Decoding comes before the comparison, which is exact and case-sensitive:
    // "=?base64?ZWNobw==?=" matches a tool named "echo", while "Echo" does not.
    const auto value = headerValue(raw);
    if (!value) return headerMismatch(msg.id, c.header, "is not a valid base64 sentinel", {}, *c.body);
    if (*value != *c.body) return headerMismatch(msg.id, c.header, "does not match the body", *value, *c.body);
  }
  return std::nullopt;
}

std::string legacyVersionList() {
  std::string out;
  for (std::string_view v : kLegacyVersions) {
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

// checkLegacyVersionHeader(): a handshake-era POST may name its version in
// MCP-Protocol-Version; it must be one this server speaks, and a
// stateless-era version needs the stateless-era envelope in the body.
std::optional<core::HandlerResponse> checkLegacyVersionHeader(const core::HandlerRequest& req, const Message& msg) {
  const std::string_view version = core::trimBlanks(req.header("MCP-Protocol-Version"));
  // The header is optional in this era, so a missing or blank one passes.
  if (version.empty() || isLegacyVersion(version)) return std::nullopt;
  // This is a plain text comparison. Any value sorting at or after the first entry of
  // kModernVersions is treated as stateless-era, even one this server does not know; what sorts
  // before it falls through to the unsupported-version answer.
  if (version >= kModernVersions.front()) {
    if (msg.method == "initialize") {
      return headerMismatch(msg.id, "MCP-Protocol-Version", "names a stateless-era version but initialize has none",
                            version, "initialize");
    }
    json::object inner;
    inner["key"] = kMetaProtocolVersion;
    inner["problem"] = "is required";
    json::object data;
    data["envelope"] = std::move(inner);
    return httpErrorResponse(400, msg.id,
                             RpcError{code::kInvalidParams,
                                      "Invalid params: MCP-Protocol-Version " + std::string(version) + " needs _meta[\"" +
                                          std::string(kMetaProtocolVersion) + "\"] and _meta[\"" +
                                          std::string(kMetaClientCapabilities) + "\"]",
                                      json::value(std::move(data)),
                                      {}});
  }
  return transportError(400, "Bad Request: Unsupported protocol version: " + std::string(version) +
                                 " (supported versions: " + legacyVersionList() + ")");
}

// HttpSink: the answer to one request, as a JSON body or as server-sent
// events (from the first notification on, or when the client accepts only
// events).
class HttpSink final : public Sink {
 public:
  HttpSink(std::shared_ptr<HttpResponder> responder, bool sseOnly)
      : responder_(std::move(responder)), sseOnly_(sseOnly) {}

  void notify(std::string message) override {
    std::lock_guard lock(mu_);
    // After the reply the JSON body is sent or the stream ended, so a late notification is
    // dropped.
    if (replied_) return;
    // The first notification commits the answer to an event stream, since the status and headers
    // go out here; reply() must then follow as an event too.
    startStreamLocked();
    responder_->write(sseEvent(message));
    lastEvent_ = std::chrono::steady_clock::now();
  }

  void reply(std::string message) override {
    std::chrono::steady_clock::time_point last;
    {
      // The lock is given up before spaceAfterProgress(), so that notify() and the state queries
      // are not held up while it runs. Another reply may slip in meanwhile, which is why replied_
      // is tested again below.
      std::lock_guard lock(mu_);
      if (replied_) return;
      last = lastEvent_;
    }
    spaceAfterProgress(last);
    std::lock_guard lock(mu_);
    if (replied_) return;
    // Set before anything is written and under the same lock as the test, so only one reply ever
    // reaches the responder.
    replied_ = true;
    if (streaming_ || sseOnly_) {
      startStreamLocked();
      responder_->write(sseEvent(message));
      responder_->end();
      return;
    }
    responder_->send(core::HandlerResponse{200, {{"Content-Type", "application/json"}}, std::move(message)});
  }

  bool replied() {
    std::lock_guard lock(mu_);
    return replied_;
  }
  bool streaming() {
    std::lock_guard lock(mu_);
    return streaming_;
  }

 private:
  // The caller must hold mu_. Repeated calls do nothing, which keeps startStream() to one call per
  // request.
  void startStreamLocked() {
    if (streaming_) return;
    streaming_ = true;
    responder_->startStream(200, sseHeaders());
  }

  // Guards the flags and lastEvent_, and is held during responder calls so that events are not
  // interleaved and none follows end().
  std::mutex mu_;
  std::shared_ptr<HttpResponder> responder_;
  const bool sseOnly_;
  bool streaming_ = false;
  bool replied_ = false;
  std::chrono::steady_clock::time_point lastEvent_{};
};

}  // namespace

core::HandlerResponse httpErrorResponse(int status, const RequestId& id, const RpcError& err) {
  core::HandlerResponse res;
  res.status = status;
  res.headers.emplace_back("Content-Type", "application/json");
  core::JsonWriter w(res.body);
  w.beginObject().key("jsonrpc").string("2.0").key("id");
  if (id.present()) {
    // The id is already JSON text, so it goes in raw; writing it as a string would quote it again.
    w.raw(id.json());
  } else {
    w.null();
  }
  w.key("error").beginObject().key("code").number(err.code).key("message").string(err.message);
  if (err.data) w.key("data").value(*err.data);
  w.endObject().endObject();
  return res;
}

std::string sseEvent(std::string_view message) {
  std::string out;
  // The framing takes 15 + 6 + 2 = 23 bytes, so 24 extra avoid a second allocation. The message
  // must be a single line: a raw line break inside it would end the data field early.
  out.reserve(message.size() + 24);
  out.append("event: message\ndata: ").append(message).append("\n\n");
  return out;
}

core::HandlerHeaders sseHeaders() {
  // These headers ask caches and proxies not to store, alter or buffer the stream; otherwise
  // events could reach the client late.
  return {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache, no-transform"},
          {"X-Accel-Buffering", "no"}};
}

HttpPlan planHttpRequest(const core::HandlerRequest& req) {
  HttpPlan plan;
  // Moves the plan out, so each use must be followed by a return. The explicit move is needed
  // because the plan is captured by reference and would otherwise be copied.
  const auto answer = [&plan](core::HandlerResponse r) {
    plan.immediate = std::move(r);
    return std::move(plan);
  };
  if (req.method != "POST") {
    core::HandlerResponse r = transportError(405, "Method not allowed.");
    r.headers.emplace_back("Allow", "POST");
    return answer(std::move(r));
  }
  if (mediaType(req.header("Content-Type")) != "application/json")
    return answer(transportError(415, "Unsupported Media Type: Content-Type must be application/json"));
  // Tested before parsing, so a body marked too large is never parsed.
  if (req.bodyTooLarge)
    return answer(transportError(413, "Payload Too Large: the request body exceeds the server's limit"));
  // Judged before the body is read as a message, so even a notification with an unsuitable Accept
  // gets 406 rather than 202.
  const Acceptance acc = acceptance(req.header("Accept"));
  if (!acc.json && !acc.sse)
    return answer(transportError(406, "Not Acceptable: the client must accept application/json or text/event-stream"));

  Message msg = parseMessage(req.body);
  switch (msg.kind) {
    case Message::Kind::Invalid: return answer(httpErrorResponse(400, msg.id, *msg.rejection));
    // A posted response is acknowledged and dropped; it does not reach the server.
    case Message::Kind::Response: return answer(core::HandlerResponse{202, {}, {}});
    case Message::Kind::Request:
    case Message::Kind::Notification: break;
  }

  if (msg.era == Era::Modern) {
    if (msg.rejection && msg.kind == Message::Kind::Request) {
      // A version this server does not speak is judged only once the
      // headers say what the body says: a client whose header and body
      // disagree has a fault of its own to hear about first.
      if (msg.rejection->code == code::kUnsupportedProtocolVersion) {
        if (auto refused = checkModernHeaders(req, msg)) return answer(std::move(*refused));
      }
      return answer(httpErrorResponse(400, msg.id, *msg.rejection));
    }
    if (auto refused = checkModernHeaders(req, msg)) return answer(std::move(*refused));
    if (msg.kind == Message::Kind::Notification) return answer(core::HandlerResponse{202, {}, {}});
    if (std::find(kModernRequestMethods.begin(), kModernRequestMethods.end(), msg.method) ==
        kModernRequestMethods.end()) {
      return answer(httpErrorResponse(
          404, msg.id, RpcError{code::kMethodNotFound, "Method not found: " + msg.method, std::nullopt, {}}));
    }
  } else {
    if (auto refused = checkLegacyVersionHeader(req, msg)) return answer(std::move(*refused));
    if (msg.kind == Message::Kind::Notification) return answer(core::HandlerResponse{202, {}, {}});
  }
  // JSON is preferred when both forms are allowed: only a client that takes events alone forces a
  // stream for a call without notifications.
  plan.sseOnly = acc.sse && !acc.json;
  plan.message = std::move(msg);
  return plan;
}

StreamableHttp::StreamableHttp(std::shared_ptr<const Server> server, HttpTransportOptions options)
    : server_(std::move(server)), options_(options), pool_(core::WorkerPool::Options{.maxThreads = options.maxWorkers}) {}

StreamableHttp::~StreamableHttp() {
  cancelAll();
  // The pool is declared before the mutex, calls_ and held_, so those would be destroyed first
  // while workers still used them. Draining here makes sure no task is left.
  pool_.drain();  // the tasks use this object's members
}

void StreamableHttp::cancelAll() {
  std::vector<core::CancelFunc> running;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // The cancel functions are copied under the lock and run after it, because a cancelled call
    // ends in finished(), which needs mu_. stopping_ is never reset, so serve() accepts no further
    // call.
    for (auto& [id, call] : calls_) running.push_back(call.cancel);
  }
  for (auto& cancel : running) cancel();
}

bool StreamableHttp::stop(std::chrono::milliseconds deadline) {
  cancelAll();
  return pool_.shutdown(deadline);  // the tasks use this object
}

std::size_t StreamableHttp::inFlight() const {
  std::lock_guard lock(mu_);
  return calls_.size();
}

void StreamableHttp::finished(std::uint64_t id) {
  std::lock_guard lock(mu_);
  // Runs once for each registered call, from its task or from serve() when the submit failed. The
  // last one wakes shutdown().
  calls_.erase(id);
  if (calls_.empty()) idle_.notify_all();
}

void StreamableHttp::serve(const core::Context& ctx, const core::HandlerRequest& req,
                           std::shared_ptr<HttpResponder> responder) {
  HttpPlan plan = planHttpRequest(req);
  // Planned answers use no worker and come before the stopping test, so a malformed request still
  // gets its own error during shutdown.
  if (plan.immediate) return responder->send(std::move(*plan.immediate));

  auto [child, cancelChild] = ctx.withCancel();
  auto cancel = cancelChild;  // a lambda may not capture a structured binding under clang 14
  const bool subscription = plan.message.method == "subscriptions/listen";
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    // Test and registration share one lock: either cancelAll() and shutdown() find this call in
    // calls_, or the call sees stopping_ and is refused.
    if (stopping_) {
      cancel();
      return responder->send(transportError(503, "Service Unavailable: the server is shutting down"));
    }
    id = ++nextId_;
    calls_.emplace(id, Call{cancel, responder, subscription});
  }

  // Copied because the message moves into the task, while the failure path below still needs the
  // id.
  const RequestId requestId = plan.message.id;
  auto task = [this, id, ctx = child, cancel, responder, sseOnly = plan.sseOnly,
               msg = std::move(plan.message)]() mutable {
    auto sink = std::make_shared<HttpSink>(responder, sseOnly);
    server_->handle(ctx, std::move(msg), sink);
    if (!sink->replied()) {
      // No answer: a cancelled call (its client went away), or a
      // subscription whose stream stays open until the client or the
      // server ends it.
      std::unique_lock lock(mu_);
      if (!sink->streaming()) {
        lock.unlock();
        responder->abandon();
      } else if (stopping_) {
        lock.unlock();
        responder->end();
      } else if (ctx.done()) {
        lock.unlock();
        responder->abandon();
      } else {
        // Entries of streams that are gone are removed only here, when another one is added. The
        // weak pointers leave the stream's lifetime to the HTTP server.
        std::erase_if(held_, [](const std::weak_ptr<HttpResponder>& w) { return w.expired(); });
        held_.push_back(responder);
        lock.unlock();
        responder->hold();
      }
    }
    cancel();  // releases the child context
    // Comes last, because shutdown() may return once calls_ is empty. A held stream therefore no
    // longer counts in inFlight(); from here on only held_ leads to it.
    finished(id);
  };
  // A refused task never runs, so its registration and context are undone here; otherwise
  // shutdown() would wait for a call that cannot end.
  if (!pool_.submit(std::move(task))) {
    finished(id);
    cancel();
    responder->send(httpErrorResponse(
        500, requestId, RpcError{code::kInternalError, "Internal error: no worker available", std::nullopt, {}}));
  }
}

core::Error StreamableHttp::shutdown(std::chrono::milliseconds deadline) {
  std::vector<core::CancelFunc> subscriptions;
  std::vector<std::shared_ptr<HttpResponder>> held;
  std::unique_lock lock(mu_);
  stopping_ = true;
  for (auto& [id, call] : calls_) {
    // Only subscriptions are cancelled at once, as they would otherwise use up the whole deadline;
    // ordinary calls get that time to finish.
    if (call.subscription) subscriptions.push_back(call.cancel);
  }
  for (auto& w : held_) {
    if (auto r = w.lock()) held.push_back(std::move(r));
  }
  held_.clear();
  lock.unlock();
  for (auto& cancel : subscriptions) cancel();
  for (auto& r : held) r->end();

  lock.lock();
  // Waiting releases mu_, which finished() needs. With a deadline of 5 s, a call that takes 2 s
  // lets this return without error after about 2 s; one that takes 9 s is cancelled at 5 s.
  if (idle_.wait_for(lock, deadline, [this] { return calls_.empty(); })) return {};
  std::vector<core::CancelFunc> running;
  for (auto& [id, call] : calls_) running.push_back(call.cancel);
  lock.unlock();
  for (auto& cancel : running) cancel();
  // Returns without waiting for the calls just cancelled. Their tasks may still use this object,
  // so stop() or the destructor has to wait for them.
  return core::errDeadlineExceeded();
}

}  // namespace velloran::mcp
