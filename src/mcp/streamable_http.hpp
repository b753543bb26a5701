// File: mcp/streamable_http.hpp
//
// MCP over stateless streamable HTTP, independent of the HTTP server that
// carries it. Every JSON-RPC message is its own POST; nothing is remembered
// between requests (no session registry, no session ids minted or echoed).
//
// planHttpRequest() is the whole decision about one request before anything
// runs: the status rules of both protocol eras (405, 406, 413, 415, 400 with
// the JSON-RPC error, 404 for an unknown stateless-era method, 202 for
// notifications and posted responses). StreamableHttp runs what is left: the
// request goes to a worker pool, and its answer comes back through the
// HttpResponder the server gave it, as one `application/json` body, or as
// server-sent events when the client accepts only those or when the call
// sends progress notifications before its result. Requests arrive as
// core::HandlerRequest and complete answers leave as core::HandlerResponse
// (core/handler_message.hpp), the pair the OAuth2 facade's routes use too.
//
//   mcp::StreamableHttp mcpHttp(server, {.maxBodyBytes = 4 << 20});
//   // per request, on the connection's thread (`request`: a core::HandlerRequest):
//   mcpHttp.serve(ctx, request, responder);     // answers at once or later
//   // on shutdown:
//   mcpHttp.shutdown(std::chrono::seconds(5));
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/handler_message.hpp"
#include "core/worker_pool.hpp"
#include "mcp/jsonrpc.hpp"

namespace velloran::mcp {

class Server;

// The maximum body of one MCP POST unless configured otherwise: 4 MiB.
inline constexpr std::size_t kDefaultMaxBodyBytes = 4u << 20;

// HttpResponder: how the transport answers one request; implemented by the
// HTTP server. Any method may be called from any thread. Exactly one of
// send() or startStream() is called, unless the request is abandoned.
class HttpResponder {
 public:
  virtual ~HttpResponder() = default;
  // A complete answer.
  virtual void send(core::HandlerResponse response) = 0;
  // The status and headers of a streamed answer; chunks follow.
  virtual void startStream(int status, core::HandlerHeaders headers) = 0;
  virtual void write(std::string chunk) = 0;
  // The stream is complete.
  virtual void end() = 0;
  // The stream stays open with nothing more to say (a held subscription):
  // the server keeps it alive until the client goes away or end() is called.
  virtual void hold() = 0;
  // No answer will come (the client went away); the server drops the
  // connection.
  virtual void abandon() = 0;
};

// HttpPlan: what to do with one request.
struct HttpPlan {
  std::optional<core::HandlerResponse> immediate;  // answer this, and stop
  Message message;                                 // otherwise: dispatch this request
  bool sseOnly = false;                            // the client accepts only server-sent events
};

struct HttpTransportOptions {
  // The largest body accepted; 0 means no limit. The HTTP server enforces it
  // while reading and marks the request bodyTooLarge.
  std::size_t maxBodyBytes = kDefaultMaxBodyBytes;
  std::size_t maxWorkers = 64;  // requests running at once; more wait in order
};

// planHttpRequest(): the checks of one request, in order: method (POST),
// Content-Type, body size, JSON, JSON-RPC, era, then the stateless era's
// envelope, version, standard headers and method set, or the handshake era's
// MCP-Protocol-Version; Accept for both.
HttpPlan planHttpRequest(const core::HandlerRequest& req);

// httpErrorResponse(): `status` with the JSON-RPC error as its body (an
// absent id is written as null).
core::HandlerResponse httpErrorResponse(int status, const RequestId& id, const RpcError& err);

// sseEvent(): one server-sent event carrying a JSON-RPC message.
std::string sseEvent(std::string_view message);

// The headers of a server-sent event stream.
core::HandlerHeaders sseHeaders();

// StreamableHttp: the MCP endpoint. Thread-safe.
class StreamableHttp {
 public:
  StreamableHttp(std::shared_ptr<const Server> server, HttpTransportOptions options = {});
  ~StreamableHttp();
  StreamableHttp(const StreamableHttp&) = delete;
  StreamableHttp& operator=(const StreamableHttp&) = delete;

  const HttpTransportOptions& options() const { return options_; }

  // StreamableHttp::serve(): answers `req` through `responder`, at once or
  // from a worker. `ctx` carries the request values (API key, client
  // family) and is cancelled by the server when the client goes away, which
  // cancels the call. The request's body is read before serve() returns.
  void serve(const core::Context& ctx, const core::HandlerRequest& req, std::shared_ptr<HttpResponder> responder);

  // StreamableHttp::shutdown(): refuses new requests (503), ends held
  // subscriptions, and waits up to `deadline` for calls in flight; calls
  // still running then are cancelled and the deadline error is returned.
  core::Error shutdown(std::chrono::milliseconds deadline);

  // StreamableHttp::stop(): refuses new requests, cancels every call still
  // running and waits up to `deadline` for the workers to return; false when
  // one was still running then (the process must end without running static
  // destructors, see WorkerPool). Call it from a thread that is not a
  // worker, before the HTTP server's sockets go away; the destructor calls
  // it without a deadline unless an earlier call gave up.
  bool stop(std::chrono::milliseconds deadline);

  // StreamableHttp::inFlight(): requests being answered now (tests).
  std::size_t inFlight() const;

 private:
  struct Call {
    core::CancelFunc cancel;
    std::shared_ptr<HttpResponder> responder;
    bool subscription = false;
  };
  void finished(std::uint64_t id);
  void cancelAll();

  std::shared_ptr<const Server> server_;
  const HttpTransportOptions options_;
  core::WorkerPool pool_;

  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::unordered_map<std::uint64_t, Call> calls_;
  std::vector<std::weak_ptr<HttpResponder>> held_;  // open subscription streams
  std::uint64_t nextId_ = 0;
  bool stopping_ = false;
};

}  // namespace velloran::mcp
