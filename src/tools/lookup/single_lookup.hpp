// File: tools/lookup/single_lookup.hpp
//
// SingleLookupTool<Spec>: the shape the single-input lookup tools share. A
// call binds its arguments, checks them, asks one upstream operation with
// the caller's key, and answers with the upstream object (or a small record
// made from it) under the branding key. Upstream failures are error results
// whose cause is read from the upstream error; binding and check failures
// are handler errors, which the call pipeline answers with an example call.
//
// What differs from tool to tool is its `Spec` (single_lookup_impl.hpp says
// what one holds), declared in the tool's header and defined, with the
// template instantiated, in its .cpp:
//
//   // domain_profile_tools.hpp
//   namespace detail { struct DomainInfoSpec; }
//   using DomainInfoTool = SingleLookupTool<detail::DomainInfoSpec>;
//   extern template class SingleLookupTool<detail::DomainInfoSpec>;
//
//   auto tool = std::make_shared<tools::DomainInfoTool>(*client);
//   auto result = tool->Handle(ctx, request);  // {"velloranapi_response": {...}}
#pragma once

#include <span>
#include <string_view>
#include <variant>

#include "tools/tool.hpp"

namespace velloran::upstream {
class WhoisClient;
}

namespace velloran::tools {

// SingleLookupTool: no mutable state after construction; any number of
// Handle calls may run at once.
template <class Spec>
class SingleLookupTool final : public Tool {
 public:
  // `client` must outlive the tool; the registry keeps both alive.
  explicit SingleLookupTool(upstream::WhoisClient& client);

  // tools::Tool
  const mcp::ToolDefinition& definition() const override { return definition_; }
  core::Result<mcp::CallToolResult> Handle(const core::Context& ctx,
                                           const mcp::CallToolRequest& req) override;

 private:
  upstream::WhoisClient& client_;
  const mcp::ToolDefinition definition_;  // name, schema, annotations: built once
};

// ---- definitions --------------------------------------------------------

// LookupParam: one input property, in schema order. `type` is the JSON
// schema type ("string", "number", "boolean"); a default is a text or none.
struct LookupParam {
  std::string_view name;
  std::string_view type;
  std::string_view description;
  bool required = false;
  std::string_view defaultText{};                 // written only when not empty
  std::span<const std::string_view> enumValues{};  // written only when not empty
};

// LookupSchema: what a lookup tool's definition says. Lookup tools are all
// read-only, not destructive, idempotent and open-world.
struct LookupSchema {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  std::span<const LookupParam> params;
};

// lookupToolDefinition(): the MCP tool record: the title as the title
// annotation, the four hints, an object schema with the properties in order
// and the required ones listed.
mcp::ToolDefinition lookupToolDefinition(const LookupSchema& schema);

}  // namespace velloran::tools
