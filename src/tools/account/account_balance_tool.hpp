// File: tools/account/account_balance_tool.hpp
//
// AccountBalanceTool: the "account_balance" tool. It shows the account's
// remaining credits per product and which tools spend each product, so a
// model can check before a large job or explain a refusal. It takes no
// arguments and spends no credits.
//
//   tools::AccountBalanceTool tool(client);
//   tool.Handle(ctx, req);
//   // {"velloranapi_response":{"products":[{"product_id":1,"product":"Registry Lookup API",
//   //   "credits":4980,"tools":["bulk_whois","whois"]},{"product_id":14,...,"unlimited":true,...}]}}
#pragma once

#include "tools/tool.hpp"

namespace velloran::upstream {
class WhoisClient;
}

namespace velloran::tools {

// AccountBalanceTool: no mutable state after construction; any number of
// Handle calls may run at once.
class AccountBalanceTool final : public Tool {
 public:
  // `client` must outlive the tool; the registry keeps both alive.
  explicit AccountBalanceTool(upstream::WhoisClient& client);

  // tools::Tool
  const mcp::ToolDefinition& definition() const override { return definition_; }
  core::Result<mcp::CallToolResult> Handle(const core::Context& ctx, const mcp::CallToolRequest& req) override;

 private:
  upstream::WhoisClient& client_;
  const mcp::ToolDefinition definition_;
};

}  // namespace velloran::tools
