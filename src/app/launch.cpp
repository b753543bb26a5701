#include "app/launch.hpp"

#include "core/context.hpp"
#include "http/run.hpp"
#include "mcp/stdio.hpp"
#include "server/registry.hpp"
#include "upstream/client.hpp"

namespace velloran::app {

core::Error launch(Settings& settings) {
  // The one upstream client, shared by every tool.
  settings.tools.Client = upstream::NewClient(settings.client, settings.tools.Version, settings.branding);

  // The MCP server with its tools. The close operation the registry also
  // returns is not needed: the process ends without calling it.
  auto setup = server::setupToolsImpl(settings.tools, settings.hosted);
  if (!setup) return core::Wrap("error setting up echo server", setup.error());

  if (settings.http) return http::RunHTTPServer(setup->server, settings.serverOptions, {});
  // Serves until input ends, SIGINT or SIGTERM, or standard output closes.
  if (auto err = mcp::serveStdio(setup->server, core::Context::background(), {.handleSignals = true}))
    return core::Wrap("error starting stdio server", err);
  return {};
}

}  // namespace velloran::app
