// File: tools/lookup/whois_tool.hpp
//
// WhoisTool: the "whois" tool, which returns the current WHOIS or RDAP
// registration record of one domain as the upstream registration-record
// service answers it: one call, one upstream request, no cache, no paging.
//
//   auto tool = std::make_shared<tools::WhoisTool>(*client);
//   auto result = tool->Handle(ctx, request);  // {"velloranapi_response": {...}}
#pragma once

#include "tools/tool.hpp"

namespace velloran::upstream {
class WhoisClient;
}

namespace velloran::tools {

// WhoisTool: no mutable state after construction; any number of Handle calls
// may run at once.
class WhoisTool final : public Tool {
 public:
  // `client` must outlive the tool; the registry keeps both alive.
  explicit WhoisTool(upstream::WhoisClient& client);

  // tools::Tool
  const mcp::ToolDefinition& definition() const override;
  // WhoisTool::Handle(): binds and checks the arguments (a handler error
  // "failed to parse tool input: ..." or "validation failed: ..."), then asks
  // the upstream with the caller's key. Upstream failures come back as an
  // error result whose cause is read from the upstream error.
  core::Result<mcp::CallToolResult> Handle(const core::Context& ctx,
                                           const mcp::CallToolRequest& req) override;

 private:
  upstream::WhoisClient& client_;
  const mcp::ToolDefinition definition_;  // name, schema, annotations: built once
};

}  // namespace velloran::tools
