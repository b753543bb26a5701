// File: tools/bulk/bulk_vpn_proxy_detection_tool.hpp
//
// BulkVpnProxyDetectionTool: "bulk_vpn_proxy_detection", up to 100 distinct
// IP addresses classified in one request to the upstream's native batch
// endpoint. Duplicates are looked up once (first position kept); the
// upstream's rows are matched to the distinct inputs by position, and a
// rejected address (reserved, malformed) is an ordinary failed row with the
// upstream's code in upper case.
//
//   tools::BulkVpnProxyDetectionTool tool(client, "velloranapi");
//   tool.Handle(ctx, req);  // {"ip_addresses":["185.220.101.1","10.0.0.1"]}
#pragma once

#include <boost/json/object.hpp>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "tools/bulk/bulk_tool_base.hpp"
#include "tools/bulk/envelope.hpp"

namespace velloran::tools {

class BulkVpnProxyDetectionTool final : public BulkToolBase {
 public:
  // `client` must outlive the tool; `branding` names the envelope's key.
  BulkVpnProxyDetectionTool(upstream::WhoisClient& client, std::string branding);
  core::Result<mcp::CallToolResult> Handle(const core::Context& ctx, const mcp::CallToolRequest& req) override;
};

namespace bulk {
// mapBatchResults(): the upstream batch answer as one row per distinct
// input, by position. Fails with "upstream batch response has no results
// array" or "upstream batch response has %d rows for %d distinct inputs".
core::Result<std::vector<BulkRowResult>> mapBatchResults(std::span<const std::string> inputs,
                                                         boost::json::object response);
}  // namespace bulk

}  // namespace velloran::tools
