// File: http/server_options.hpp
//
// ServerOptions: what start-up hands to the HTTP transport: the flags and
// the settings of HTTP mode, read and checked once by app/settings.cpp.
//
//   http::ServerOptions opts;
//   opts.Hosted = true;
//   opts.MCPRatePerMin = 120;  // VELLORANAPI_MCP_RATE_LIMIT_PER_MIN
//   if (auto err = http::serveHTTPUntilSignal(server, opts, {})) return err;
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "mcp/streamable_http.hpp"
#include "oauth2/config.hpp"
#include "oauth2/server.hpp"
#include "store/shared.hpp"

namespace velloran::http {

// The MCP per-key limit unless VELLORANAPI_MCP_RATE_LIMIT_PER_MIN says otherwise.
inline constexpr long long kDefaultMCPRatePerMin = 300;

struct ServerOptions {
  int Port = 3000;          // the TCP port
  bool Hosted = false;      // every MCP request carries its own API key
  std::string Version;      // shown on /health and in the server card; empty shows "unknown"
  oauth2::Config OAuth2;    // Enabled switches the facade on
  // Redis shared with other replicas (rate limits, replay guards; shown on
  // /health and /metrics); null: all in memory.
  store::SharedPtr Shared;

  // The settings of HTTP mode, each with its variable.
  std::size_t MaxBodyBytes = mcp::kDefaultMaxBodyBytes;  // MCP_MAX_BODY_BYTES; 0: no limit
  long long MCPRatePerMin = kDefaultMCPRatePerMin;       // MCP_RATE_LIMIT_PER_MIN (hosted); 0: no limit
  std::string RootRedirect;         // ROOT_HOMEPAGE_REDIRECTION; empty: the documentation site
  std::string OpenAIAppsChallenge;  // OPENAI_APPS_CHALLENGE; empty: the route answers 404
  std::vector<std::string> AllowedHosts;  // ALLOWED_HOSTS: more host names /mcp accepts ("*": any)
  std::string BindAddress;          // HTTP_BIND, a checked IP address; empty: the default addresses
  bool TrustProxyProtocol = false;  // HTTP_TRUST_PROXY_PROTOCOL
  std::string ClientMetadataTestCA;  // OAUTH2_CIMD_TEST_CA (a test aid); empty: the system's CAs
  oauth2::Settings OAuth2Settings;   // OAUTH2_* beside the Config (TRUST_PROXY_HEADER in the fingerprint too)
};

}  // namespace velloran::http
