#include "app/launch.hpp"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "core/context.hpp"
#include "core/log.hpp"
#include "http/run.hpp"
#include "mcp/stdio.hpp"
#include "registry/registry.hpp"
#include "store/shared.hpp"
#include "upstream/client.hpp"

namespace velloran::app {

core::Error launch(Settings& settings) {
  // The store shared with other replicas, when Redis is configured.
  if (settings.redis) {
    auto shared = store::Shared::Connect(
        {.endpoint = *settings.redis, .timeout = settings.redisTimeout, .tlsCAFile = settings.redisTLSCAFile});
    settings.tools.Shared = shared;
    settings.serverOptions.Shared = std::move(shared);
  }

  // The one upstream client, shared by every tool.
  settings.tools.Client =
      upstream::NewClient(settings.client, settings.tools.Version, settings.branding, settings.clientOptions);

  // The MCP server with its tools. Whatever way serving ends, the tools'
  // own workers (the low-balance refreshes) are stopped and joined and their
  // caches dropped before the process goes on to end; only a call that
  // ignored its cancellation ends it at once, below.
  auto setup = registry::setupToolsImpl(settings.tools, settings.hosted);
  if (!setup) return core::Wrap("error setting up echo server", setup.error());
  struct CloseTools {
    const std::function<void()>& close;
    ~CloseTools() {
      if (close) close();
    }
  } closeTools{setup->close};

  if (settings.http) {
    core::Error err = http::RunHTTPServer(setup->server, settings.serverOptions, {});
    if (core::is(err, mcp::errWorkersStillRunning())) {
      // As below: a call outlived its cancellation; end here, at once.
      const std::string line = "Error: " + err.text() + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
      std::_Exit(1);
    }
    return err;
  }
  // Serves until input ends, SIGINT or SIGTERM, or standard output closes;
  // by then every call was cancelled and its worker joined.
  core::Error err = mcp::serveStdio(setup->server, core::Context::background(), {.handleSignals = true});
  if (core::is(err, mcp::errWorkersStillRunning())) {
    // A call ignored its cancellation. Its thread may still use what static
    // destruction would tear down, so the process ends here, at once, and
    // with the status HTTP mode gives the same case.
    core::logLine(core::LogLevel::error, "Shutdown: a call was still running after the shutdown deadline; exiting without waiting for it");
    std::_Exit(1);
  }
  if (err) return core::Wrap("error starting stdio server", err);
  return {};
}

}  // namespace velloran::app
