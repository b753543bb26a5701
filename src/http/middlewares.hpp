// File: http/middlewares.hpp
//
// The small handlers that wrap the routes of the HTTP server: each does one
// thing to a request or its answer and passes it on (or answers and stops).
// Where each one sits in the chain is fixed by buildHandler (server.cpp).
//
//   Handler h = LoggingMiddleware(securityHeadersMiddleware(router));
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/exchange.hpp"

namespace velloran::http {

// writeJSONRPCError(): `status` with {"jsonrpc":"2.0","id":null,"error":
// {"code":..,"message":..}} as the whole body, compact, no newline.
void writeJSONRPCError(Response& res, status s, int code, std::string_view message);

// LoggingMiddleware(): one access-log line per request once it is answered
// (also when a handler crashed): method, path, user agent, remote address
// and duration.
Handler LoggingMiddleware(Handler next);

// securityHeadersMiddleware(): HSTS, nosniff, frame denial and no referrer
// on every answer; handlers may still change them.
Handler securityHeadersMiddleware(Handler next);

// corsMiddleware(): on /mcp only. Echoes any Origin and answers OPTIONS 204.
Handler corsMiddleware(Handler next);

// requestGuardMiddleware(): on /mcp. Marks a body past `maxBodyBytes` (0:
// no limit) as too large for the transport to refuse, with the connection
// closed after; refuses a JSON-RPC batch (a body whose first non-blank
// character among its first 64 bytes is "[") with 400 and -32600.
Handler requestGuardMiddleware(Handler next, std::size_t maxBodyBytes);

// FamilyLookup: the client family carried by a bearer token ("" if none).
using FamilyLookup = std::function<std::string(std::string_view token)>;

// clientFamilyMiddleware(): hosted mode with OAuth2: attaches the family of
// the request's access token to its context.
Handler clientFamilyMiddleware(FamilyLookup lookup, Handler next);

// callerSessionMiddleware(): hosted mode, innermost: acknowledges
// stateless-era cancellations itself (202) and binds Mcp-Session-Id to the
// caller's key (SHA-256 scope, never the key itself).
Handler callerSessionMiddleware(Handler next);

// isCancelNotification(): the body is a JSON object whose "method" is
// "notifications/cancelled".
bool isCancelNotification(const Exchange& ex);

// LocalOrigins: which Host and Origin values a local (not hosted) server
// accepts on /mcp: the loopback names, plus the configured host names.
struct LocalOrigins {
  bool any = false;                 // "*": no check
  std::vector<std::string> extra;   // lower-cased host names

  // LocalOrigins::of(): the names of VELLORANAPI_ALLOWED_HOSTS, any case
  // ("*" turns the check off).
  static LocalOrigins of(const std::vector<std::string>& names);
  // LocalOrigins::allowsHost(): a Host header value (host and optional port).
  bool allowsHost(std::string_view hostHeader) const;
  // LocalOrigins::allowsOrigin(): an Origin header value (scheme://host[:port]).
  bool allowsOrigin(std::string_view origin) const;
  bool allowsName(std::string_view lowerHost) const;
};

// localOriginMiddleware(): without --hosted every caller spends the
// server's own key, so /mcp refuses (403) a Host that is not a loopback name
// and an Origin, when present, that is not a loopback origin: a web page the
// user opens (or a DNS-rebound name) cannot reach the server.
Handler localOriginMiddleware(LocalOrigins allowed, Handler next);

}  // namespace velloran::http
