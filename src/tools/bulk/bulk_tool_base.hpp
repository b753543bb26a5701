// File: tools/bulk/bulk_tool_base.hpp
//
// BulkToolBase: what every bulk tool holds: the upstream client, the
// branding that names its envelope's key, and its definition, built once.
//
//   class BulkDnsLookupTool final : public BulkToolBase {
//    public:
//     BulkDnsLookupTool(upstream::WhoisClient& client, std::string branding)
//         : BulkToolBase(client, std::move(branding), lookupDefinition(kText)) {}
//     core::Result<mcp::CallToolResult> Handle(const core::Context&, const mcp::CallToolRequest&) override;
//   };
#pragma once

#include <string>
#include <utility>

#include "tools/tool.hpp"

namespace velloran::upstream {
class WhoisClient;
}

namespace velloran::tools {

class BulkToolBase : public Tool {
 public:
  const mcp::ToolDefinition& definition() const override { return definition_; }

 protected:
  // `client` must outlive the tool.
  BulkToolBase(upstream::WhoisClient& client, std::string branding, mcp::ToolDefinition definition)
      : client_(client), branding_(std::move(branding)), definition_(std::move(definition)) {}

  upstream::WhoisClient& client_;
  const std::string branding_;

 private:
  const mcp::ToolDefinition definition_;
};

}  // namespace velloran::tools
