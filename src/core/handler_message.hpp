// File: core/handler_message.hpp
//
// The request and answer of the handlers behind the HTTP server: the MCP
// endpoint (mcp/streamable_http.hpp) and the OAuth2 facade's routes
// (oauth2/server.hpp) read a HandlerRequest and give back a HandlerResponse,
// so neither folder sees the socket library; the HTTP layer (http/) adapts
// its wire messages to them and back. They live here, below both, because
// mcp/ and oauth2/ are libraries side by side that only core/ joins. The
// outgoing client's pair is upstream::HttpRequest/HttpResponse, the wire's
// http::Request/Response.
//
//   std::string body = ...;
//   const core::HandlerRequest req{.method = "POST", .target = "/oauth/token?x=1",
//                                  .header = [](std::string_view) { return std::string_view(); },
//                                  .body = body};
//   req.path();                                   // "/oauth/token"
//   core::HandlerResponse res{.status = 201};
//   res.set("Content-Type", "application/json");  // replaces earlier values
//   res.headers.emplace_back("Set-Cookie", "a=1");  // names may repeat
//   res.get("content-type");                      // "application/json"
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"

namespace velloran::core {

// HandlerRequest: what a handler reads of one request; the views live as
// long as the call. `header` returns the first value of a header (names are
// case-insensitive), "" when absent.
struct HandlerRequest {
  std::string_view method;  // as sent ("GET", "POST", ...)
  std::string_view target;  // path and query
  std::function<std::string_view(std::string_view name)> header;
  std::string_view body;
  bool bodyTooLarge = false;    // the body went past the server's read limit; `body` is not usable
  std::string_view remoteAddr;  // "ip:port" of the connection
  Context ctx = Context::background();  // ends when the client goes away

  std::string_view path() const { return target.substr(0, target.find('?')); }
  std::string_view rawQuery() const {
    const std::size_t q = target.find('?');
    return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  }
};

// HandlerHeaders: an answer's headers in order; a name may repeat (Set-Cookie).
using HandlerHeaders = std::vector<std::pair<std::string, std::string>>;

// HandlerResponse: a complete answer.
struct HandlerResponse {
  int status = 200;
  HandlerHeaders headers;
  std::string body;

  void set(std::string_view name, std::string value);  // replaces earlier values
  std::string get(std::string_view name) const;        // the first value, or ""
};

}  // namespace velloran::core
