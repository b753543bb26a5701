// File: tools/tool.hpp
//
// Tool: the contract every tool of the server implements. The registry
// (registry/registry) builds each tool once and registers its definition with
// a handler that calls Handle; tools are shared by every session and call.
//
//   class EchoTool final : public tools::Tool {
//    public:
//     core::Result<mcp::CallToolResult> Handle(const core::Context&, const mcp::CallToolRequest& req) override {
//       return mcp::CallToolResult::text(core::toJson(req.arguments));
//     }
//     const mcp::ToolDefinition& definition() const override { return def_; }
//    private:
//     const mcp::ToolDefinition def_ = makeDefinition();  // built once
//   };
#pragma once

#include "core/context.hpp"
#include "core/error.hpp"
#include "mcp/protocol.hpp"
#include "mcp/sink.hpp"

namespace velloran::tools {

class Tool {
 public:
  virtual ~Tool() = default;

  // Tool::Handle(): answers one call. Upstream failures are answered with an
  // error result (isError); an error is returned only for argument binding,
  // validation and encoding failures. The call pipeline turns one of
  // category BadArguments (binding and validation errors are; a tool's own
  // refusals state it) into an argument-error result, any other into a
  // JSON-RPC error. Must be safe to run concurrently; a tool keeps no per-call
  // state.
  virtual core::Result<mcp::CallToolResult> Handle(const core::Context& ctx, const mcp::CallToolRequest& req) = 0;

  // Tool::definition(): the MCP tool record, built once (C++ forbids a
  // member named Tool). The registry copies it before registering, to mark
  // it deferred or add the `confirm` argument.
  virtual const mcp::ToolDefinition& definition() const = 0;
};

// Closeable: a component that holds resources until Close(). The registry
// collects these in its close list; Close() must tolerate a second call.
class Closeable {
 public:
  virtual ~Closeable() = default;
  virtual void Close() = 0;
};

}  // namespace velloran::tools
