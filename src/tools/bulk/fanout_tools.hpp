// File: tools/bulk/fanout_tools.hpp
//
// The emulated bulk tools: the upstream has no bulk form of these lookups,
// so each call runs the single lookup once per input (at most 200 inputs,
// 10 at a time, 1.5 s per row, 20 s in all) and answers inline with one
// completed bulk envelope; they never create a job.
//   - BulkDnsLookupTool, "bulk_dns_lookup": the DNS lookup of `dns_lookup`
//     per domain, with one `query_type` for all;
//   - BulkIpGeolocationTool, "bulk_ip_geolocation": the geolocation of
//     `ipgeolocation` per address;
//   - BulkSubdomainLookupTool, "bulk_subdomain_lookup": the first batch of
//     subdomains per apex domain, through the cached fetch of the shared
//     `subdomain_lookup` instance, so domains either tool fetched within the
//     last 30 minutes cost no upstream request.
//
//   tools::BulkDnsLookupTool tool(client, "velloranapi");
//   tool.Handle(ctx, req);  // {"domain_names":["a.com","b.com"],"query_type":"MX"}
//
// While a call runs it reports rows finished as progress, when the client
// asked for progress. More than 200 inputs are refused with an
// "EMULATED_BULK_CAP_EXCEEDED" error envelope, before any upstream call.
#pragma once

#include <memory>
#include <string>

#include "tools/bulk/bulk_tool_base.hpp"

namespace velloran::tools {

class BulkDnsLookupTool final : public BulkToolBase {
 public:
  // `client` must outlive the tool; `branding` names the envelope's key.
  BulkDnsLookupTool(upstream::WhoisClient& client, std::string branding);
  core::Result<mcp::CallToolResult> Handle(const core::Context& ctx, const mcp::CallToolRequest& req) override;
};

class BulkIpGeolocationTool final : public BulkToolBase {
 public:
  BulkIpGeolocationTool(upstream::WhoisClient& client, std::string branding);
  core::Result<mcp::CallToolResult> Handle(const core::Context& ctx, const mcp::CallToolRequest& req) override;
};

class SubdomainLookupTool;

class BulkSubdomainLookupTool final : public Tool {
 public:
  // `cached` is the subdomain_lookup instance the registry registers: both
  // tools then share its result cache.
  BulkSubdomainLookupTool(std::shared_ptr<SubdomainLookupTool> cached, std::string branding);
  const mcp::ToolDefinition& definition() const override { return definition_; }
  core::Result<mcp::CallToolResult> Handle(const core::Context& ctx, const mcp::CallToolRequest& req) override;

 private:
  const std::shared_ptr<SubdomainLookupTool> cached_;
  const std::string branding_;
  const mcp::ToolDefinition definition_;
};

}  // namespace velloran::tools
