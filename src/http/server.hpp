// File: http/server.hpp
//
// The handler tree of HTTP mode: the router with its exact-path routes and
// catch-all redirect, and buildHandler, which assembles every route and
// wrapper in their fixed order. The sockets (session.cpp) and the run
// (run.cpp) sit around it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.hpp"
#include "http/endpoints.hpp"
#include "http/exchange.hpp"
#include "http/run.hpp"
#include "mcp/streamable_http.hpp"

namespace velloran::http {

// Router: exact paths (no sub-paths); every other path goes to the fallback.
class Router {
 public:
  Router();
  void handle(std::string path, Handler h);
  void fallback(Handler h);
  bool has(std::string_view path) const;
  // Router::handler(): dispatches by path; reflects later registrations.
  Handler handler() const;

 private:
  struct Table {
    std::unordered_map<std::string, Handler> routes;
    Handler fallback;
  };
  std::shared_ptr<Table> table_;
};

// mcpHandler(): the MCP transport as a handler (answers through defer()).
Handler mcpHandler(std::shared_ptr<mcp::StreamableHttp> transport);

struct BuiltHandler {
  Handler root;
  std::shared_ptr<mcp::StreamableHttp> transport;  // shut down first on a signal
  std::size_t maxBodyBytes = 0;
};

// buildHandler(): the whole handler tree.
core::Result<BuiltHandler> buildHandler(std::shared_ptr<mcp::Server> server, const ServerOptions& opts,
                                        ReadyFlag ready, core::WallTime start, const RunHooks& hooks);

}  // namespace velloran::http
