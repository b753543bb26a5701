// File: http/run.hpp
//
// RunHTTPServer: HTTP mode. Serves MCP over streamable HTTP at /mcp
// on one port, with the health, readiness, metrics and discovery endpoints
// beside it, until SIGINT or SIGTERM; then drains in-flight calls and shuts
// down in order. This header is all that code outside src/http includes (it brings
// in no Beast or Asio).
//
//   if (auto err = http::RunHTTPServer(server, settings.serverOptions, {})) return err;
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "http/server_options.hpp"

namespace velloran::mcp {
class Server;
}

namespace velloran::http {

// Cleanup: run once, in order, after a successful shutdown.
using Cleanup = std::function<core::Error()>;

// RunHTTPServer(): the only entry point: serves until SIGINT or SIGTERM;
// none after a clean shutdown.
core::Error RunHTTPServer(std::shared_ptr<mcp::Server> server, const ServerOptions& opts,
                          std::vector<Cleanup> cleanups);

// parseBindAddress(): the one IP address of VELLORANAPI_HTTP_BIND (an IPv6
// address may stand in brackets) in its plain form; none for any other text.
std::optional<std::string> parseBindAddress(std::string_view text);

class Router;

// OAuth2Series: one error counter of the OAuth2 routes, for /metrics.
struct OAuth2Series {
  std::string Route, Error, Reason;
  unsigned long long Count = 0;
};

// OAuth2Facade: what the OAuth2 facade plugs into the HTTP server when
// --oauth2 is on: the decoder of its access tokens (for bearer extraction),
// the client family inside them, its routes, and its error counters.
struct OAuth2Facade {
  // The API key inside an access token; an error wrapping
  // oauth2::errEnvelopeRejected() refuses it, any other error means "not a
  // sealed token" (then the text is judged as a raw key).
  std::function<core::Result<std::string>(std::string_view token)> decodeAccessToken;
  std::function<std::string(std::string_view token)> clientFamily;
  std::function<void(Router&)> registerRoutes;
  std::function<std::vector<OAuth2Series>()> errorSeries;
};
using OAuth2FacadeFactory = std::function<core::Result<OAuth2Facade>(const ServerOptions&)>;

// RunHooks: what tests and later modules can change about a run.
struct RunHooks {
  // Creates the OAuth2 facade (NewServer) when OAuth2 is enabled.
  OAuth2FacadeFactory oauth2;
  // Called once the port is bound, with the port (useful with port 0).
  std::function<void(unsigned short port)> onListening;
};

// serveHTTP(): as RunHTTPServer, ending when `ctx` ends instead of on a signal.
core::Error serveHTTP(const core::Context& ctx, std::shared_ptr<mcp::Server> server, const ServerOptions& opts,
                          std::vector<Cleanup> cleanups, RunHooks hooks = {});

}  // namespace velloran::http
