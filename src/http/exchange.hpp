// File: http/exchange.hpp
//
// Exchange: one HTTP request and its answer as the handlers of this server
// see them, and the handler and middleware types they are built from. Only
// code under src/http includes this header (it brings in Boost.Beast).
//
//   Handler h = securityHeadersMiddleware(router.handler());
//   // a middleware: a function from the next handler to a handler
//   Handler corsMiddleware(Handler next);
//
// Most handlers answer by filling `res` before they return. A handler that
// answers later (the MCP endpoint, which runs calls on a worker pool) takes
// over the answer with defer(); what a middleware wants to do once the
// answer is complete (log it, count it) goes in onFinish().
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "mcp/streamable_http.hpp"

namespace velloran::http {

namespace bhttp = boost::beast::http;
using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;
using field = bhttp::field;
using status = bhttp::status;
using verb = bhttp::verb;

struct Exchange {
  Request req;
  Response res;
  core::Context ctx = core::Context::background();  // cancelled when the client goes away
  std::string remoteAddr;    // "ip:port", the PROXY header's address when that is on
  bool bodyTooLarge = false;  // the body went past the read limit (then `req.body()` is empty)
  bool closeAfter = false;    // do not reuse the connection after this answer

  // Exchange::defer(): the handler answers later through the returned
  // responder (from any thread). Set by the server; null in unit tests that
  // do not need it.
  std::function<std::shared_ptr<mcp::HttpResponder>()> defer;
  bool deferred = false;

  // Exchange::onFinish(): runs once the answer is complete (sent, or given
  // up because the client went away), in the order added, with the final
  // status in `res`.
  std::vector<std::function<void(Exchange&)>> finishers;
  void onFinish(std::function<void(Exchange&)> fn) { finishers.push_back(std::move(fn)); }

  // The request target's path, percent-decoded: what the server routes and
  // logs by. The server sets it (adoptTarget) before any handler runs.
  std::string decodedPath;

  // Exchange::path(): the decoded path of the request target.
  std::string_view path() const { return decodedPath; }
  std::string_view header(field f) const {
    const auto v = req[f];
    return {v.data(), v.size()};
  }
  std::string_view header(std::string_view name) const {
    const auto v = req[boost::beast::string_view(name.data(), name.size())];
    return {v.data(), v.size()};
  }
};

using Handler = std::function<void(Exchange&)>;
using Middleware = std::function<Handler(Handler next)>;

// setPlain(): a plain-text answer.
void setPlain(Response& res, status s, std::string body);

// runFinishers(): runs and clears the finish callbacks (the server calls it).
void runFinishers(Exchange& ex);

}  // namespace velloran::http
