// File: tools/lookup/lookup_tool.hpp
//
// LookupTool<Spec>: the shape most single-input tools share. One call binds
// the arguments, checks them, asks one upstream operation with the caller's
// key and answers with the upstream object (or a small projection of it)
// under the branding key. Upstream failures are error results whose cause is
// read from the upstream error; binding and check failures are handler
// errors that the call pipeline answers with an example call.
//
// What differs between tools is a `Spec`, declared in the tool's header and
// defined in its .cpp, which also instantiates the template
// (lookup_tool_impl.hpp says what a Spec holds):
//
//   // dns_lookup_tool.hpp
//   namespace detail { struct DnsLookupSpec; }
//   using DnsLookupTool = LookupTool<detail::DnsLookupSpec>;
//   extern template class LookupTool<detail::DnsLookupSpec>;
//
//   auto tool = std::make_shared<tools::DnsLookupTool>(*client);
//   auto result = tool->Handle(ctx, request);  // {"velloranapi_response": {...}}
#pragma once

#include <span>
#include <string_view>

#include "args/bind.hpp"
#include "tools/tool.hpp"

namespace velloran::upstream {
class WhoisClient;
}

namespace velloran::tools {

// LookupTool: no mutable state after construction; any number of Handle
// calls may run at once.
template <class Spec>
class LookupTool final : public Tool {
 public:
  // `client` must outlive the tool; the registry keeps both alive.
  explicit LookupTool(upstream::WhoisClient& client);

  // tools::Tool
  const mcp::ToolDefinition& definition() const override { return definition_; }
  core::Result<mcp::CallToolResult> Handle(const core::Context& ctx,
                                           const mcp::CallToolRequest& req) override;

 private:
  upstream::WhoisClient& client_;
  const mcp::ToolDefinition definition_;  // name, schema, annotations: built once
};

// ---- definitions -------------------------------------------------------

// ToolText: what a tool's definition says. Every such tool is not
// destructive and open-world; lookup tools are also read-only and idempotent.
struct ToolText {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  std::span<const args::ParamSchema> params;  // the properties: args::schemaOf<kArgs> of the tool's table
  bool readOnly = true;
  bool idempotent = true;
};

// lookupDefinition(): the MCP tool record of a tool: the title as the
// title annotation, the four hints, and an object schema with the
// properties in order and the required ones listed. (The bulk tools build
// theirs with it too.)
mcp::ToolDefinition lookupDefinition(const ToolText& text);

}  // namespace velloran::tools
