// File: http/oauth2_facade.hpp
//
// newOAuth2Facade: the OAuth2 facade (oauth2::Server) plugged into the HTTP
// server: its routes on the router, its access-token decoder and client
// family for the MCP endpoint, its error counters for /metrics.
#pragma once

#include "http/hosted.hpp"
#include "http/run.hpp"
#include "oauth2/server.hpp"

namespace velloran::http {

// newOAuth2Facade(): creates the OAuth2 server from the options.
core::Result<OAuth2Facade> newOAuth2Facade(const ServerOptions& opts);

// oauth2Handler(): one facade route as a handler of this server.
Handler oauth2Handler(oauth2::RouteHandler route);

}  // namespace velloran::http
