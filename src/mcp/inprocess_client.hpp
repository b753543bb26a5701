// File: mcp/inprocess_client.hpp
//
// InProcessClient: an MCP client bound directly to a Server of this process,
// speaking the same JSON-RPC messages as a remote client but without a
// transport. The server card uses it to list the server's own tools:
//
//   mcp::InProcessClient client(server);
//   if (auto err = client.start()) return err;
//   auto init = client.initialize(ctx, "2025-11-25", {"server-card-generator", "internal", true});
//   auto page = client.listTools(ctx, "");   // then page->nextCursor until it is empty
//   auto resources = client.listResources(ctx);
//   client.close();
//
// The server runs its hooks for these requests as for any client.
#pragma once

#include <atomic>
#include <boost/json/object.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "mcp/protocol.hpp"

namespace velloran::mcp {

class Server;

struct ToolsPage {
  std::vector<boost::json::object> tools;  // the definitions as listed
  std::string nextCursor;                  // empty on the last page
};

class InProcessClient {
 public:
  explicit InProcessClient(std::shared_ptr<const Server> server);

  // InProcessClient::start(): readies the client; fails without a server.
  core::Error start();

  // InProcessClient::initialize(): the initialize exchange. JSON-RPC errors
  // come back as errors with an RpcError payload.
  core::Result<InitializeResult> initialize(const core::Context& ctx, std::string_view protocolVersion,
                                            const ClientInfo& clientInfo);

  // InProcessClient::listTools(): one page of tools/list; an empty cursor
  // asks for the first page.
  core::Result<ToolsPage> listTools(const core::Context& ctx, std::string_view cursor = {});

  // InProcessClient::listResources(): the resources as resources/list lists
  // them (the server serves them on one page).
  core::Result<std::vector<boost::json::object>> listResources(const core::Context& ctx);

  // InProcessClient::close(): later calls fail. Safe to call twice.
  void close();

 private:
  core::Result<boost::json::object> call(const core::Context& ctx, std::string_view method,
                                         const boost::json::object& params);

  std::shared_ptr<const Server> server_;
  std::atomic<bool> started_{false};
  std::atomic<bool> closed_{false};
  std::atomic<std::int64_t> nextId_{1};
};

}  // namespace velloran::mcp
