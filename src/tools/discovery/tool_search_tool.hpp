// File: tools/discovery/tool_search_tool.hpp
//
// ToolSearchTool: the "tool_search" tool. When tools are deferred, clients
// load only a few definitions up front and find the rest here: a free-text
// query is ranked over every enabled tool by the keyword index built once
// at start-up (search_index.hpp), and the best matches come back with their
// full input schemas, so the model can call a tool it has not seen before.
//
//   auto search = std::make_shared<tools::ToolSearchTool>("velloranapi", registeredDefinitions);
//   search->Handle(ctx, req);  // {"query":"registration history","max_results":3}
//   // {"results":[{"name","title","description","input_schema"}...],"total_available_tools":35,"query":"..."}
//
// No mutable state after construction; any number of Handle calls may run
// at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/discovery/search_index.hpp"
#include "tools/tool.hpp"

namespace velloran::tools {

class ToolSearchTool final : public Tool {
 public:
  // `tools`: the definitions to search, as registered (tool_search itself
  // not among them); `branding` names the tools in the description.
  ToolSearchTool(const std::string& branding, std::vector<mcp::ToolDefinition> tools);

  // tools::Tool
  const mcp::ToolDefinition& definition() const override { return definition_; }
  core::Result<mcp::CallToolResult> Handle(const core::Context& ctx, const mcp::CallToolRequest& req) override;

  // ToolSearchTool::search(): the best `limit` matches of `query`.
  std::vector<const mcp::ToolDefinition*> search(std::string_view query, std::size_t limit) const;

 private:
  const mcp::ToolDefinition definition_;
  const std::vector<mcp::ToolDefinition> tools_;
  const std::vector<std::string> results_;  // each tool's entry of "results" as JSON, in tools_ order
  const std::optional<SearchIndex> index_;  // none when there are no tools
};

}  // namespace velloran::tools
