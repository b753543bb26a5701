#include "app/launch.hpp"

namespace velloran::app {

core::Error launch(Settings& settings) {
  // The upstream client.
  // PENDING(upstream): settings.tools.Client = upstream::NewClient(settings.client, version, branding).

  // The MCP server with its tools ("error setting up echo server: %w" on failure).
  // PENDING(mcp): server::setupToolsImpl(settings.tools, settings.hosted).

  if (settings.http) {
    // PENDING(http): RunHTTPServer(server, settings.serverOptions, {}).
    return core::Error::New("HTTP server mode is not available in this build yet");
  }
  // PENDING(mcp): serve stdio; failure: "error starting stdio server: %w".
  return core::Error::New("error starting stdio server: the MCP server is not available in this build yet");
}

}  // namespace velloran::app
