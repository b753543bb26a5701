// File: tools/lookup/website_screenshot_tool.hpp
//
// WebsiteScreenshotTool: the "website_screenshot" tool. It asks the upstream
// screenshot service to render a web page and answers with the picture as
// an MCP image content item, followed by a JSON summary:
//
//   content[0]: {"type":"image","data":"iVBORw0...","mimeType":"image/png"}
//   content[1]: {"type":"text","text":"{\"velloranapi_response\":{\"mimeType\":\"image/png\",\"sizeBytes\":1234,\"type\":\"png\"}}"}
//
// The upstream fetches whatever URL it is given, so the URL is screened
// first (ssrf.hpp): other schemes than http(s), and hosts that are or
// resolve to internal addresses, are refused without any upstream request.
#pragma once

#include <memory>

#include "tools/tool.hpp"

namespace velloran::upstream {
class WhoisClient;
}

namespace velloran::tools {

class IPResolver;

// WebsiteScreenshotTool: no mutable state after construction; any number of
// Handle calls may run at once.
class WebsiteScreenshotTool final : public Tool {
 public:
  // `client` must outlive the tool. `resolver` looks host names up for the
  // address guard; none means the system's resolver.
  explicit WebsiteScreenshotTool(upstream::WhoisClient& client, std::shared_ptr<IPResolver> resolver = nullptr);

  // tools::Tool
  const mcp::ToolDefinition& definition() const override { return definition_; }
  // WebsiteScreenshotTool::Handle(): binding and argument checks are
  // handler errors; a refused URL, an upstream failure and a payload that
  // is not base64 are error results.
  core::Result<mcp::CallToolResult> Handle(const core::Context& ctx, const mcp::CallToolRequest& req) override;

 private:
  upstream::WhoisClient& client_;
  const std::shared_ptr<IPResolver> resolver_;
  const mcp::ToolDefinition definition_;
};

}  // namespace velloran::tools
