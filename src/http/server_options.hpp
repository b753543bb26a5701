// File: http/server_options.hpp
//
// ServerOptions: what start-up hands to the HTTP transport.
#pragma once

#include <string>

#include "oauth2/config.hpp"
#include "store/shared.hpp"

namespace velloran::http {

struct ServerOptions {
  int Port = 3000;          // the TCP port
  bool Hosted = false;      // every MCP request carries its own API key
  std::string Version;      // shown on /health and in the server card; empty shows "unknown"
  oauth2::Config OAuth2;    // Enabled switches the facade on
  // Redis shared with other replicas (rate limits, replay guards; shown on
  // /health and /metrics); null: all in memory.
  store::SharedPtr Shared;
};

}  // namespace velloran::http
