// File: registry/registry.hpp
//
// The tool registry: setupToolsImpl builds every tool of the registry table
// in its fixed order, drops the disabled ones, marks the deferred ones,
// registers the rest with a new MCP server together with the call pipeline,
// sets the server instructions and, when tools are deferred, adds
// tool_search. Start-up calls it once; the server it returns serves stdio or
// HTTP unchanged.
//
//   auto setup = registry::setupToolsImpl(cfg, hosted);
//   if (!setup) return core::Wrap("error setting up echo server", setup.error());
//   mcp::serveStdio(setup->server, ctx);
//
// Parts that other modules provide (the low-balance engine, the pipeline's
// middlewares and hooks, the shared subdomain_lookup tool, the spend cap's
// `confirm` argument, tool_search) come in through RegistrySeams;
// defaultSeams() holds what this build has.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "mcp/server.hpp"
#include "registry/tools_config.hpp"
#include "tools/bulk/native_job_tools.hpp"
#include "tools/tool.hpp"

namespace velloran::registry {

using ToolPtr = std::shared_ptr<tools::Tool>;

// RegistryDeps: what a registry row may build its tool from.
struct RegistryDeps {
  const ToolsConfig& cfg;
  ToolPtr subdomainLookup;  // the one shared subdomain_lookup instance (may be null)
  // The native bulk jobs as MCP tasks (null without an upstream client);
  // the job-creating tools run as tasks through it.
  std::shared_ptr<tools::JobTasks> jobTasks;
};

// RegistryEntry: one row of the registry table. `key` is what DisabledTools
// is matched against; the tool's definition name is what clients see and
// HeroTools is matched against (the two differ in a few rows).
struct RegistryEntry {
  std::string_view key;
  std::function<core::Result<ToolPtr>(const RegistryDeps&)> make;
};

// registryTable(): every tool of the server, in registration order.
std::span<const RegistryEntry> registryTable();

// makeSubdomainLookupTool(): the shared subdomain_lookup tool with its result
// cache; none when no upstream client is configured.
core::Result<ToolPtr> makeSubdomainLookupTool(const ToolsConfig& cfg);

// The low-balance engine: something to close, and its hooks.
struct LowBalanceParts {
  std::shared_ptr<tools::Closeable> engine;  // may be null
  std::function<void(const core::Context&, const mcp::RequestId&, const mcp::CallToolRequest&, mcp::CallToolResult&)>
      afterCall;  // may be empty
  std::function<void(const core::Context&, const mcp::RequestId&, const mcp::InitializeRequest&,
                     const mcp::InitializeResult&)>
      prewarm;  // may be empty
};

// What the call pipeline is built from, and what it yields.
struct PipelineInputs {
  const ToolsConfig& cfg;
  bool hosted;
  core::Logger& logger;                   // the server logger
  const std::set<std::string>& disabled;  // registry keys
  const LowBalanceParts& lowBalance;
  // The definition of a tool registered on the server being built (for
  // example calls); nullptr for unknown names.
  std::function<const mcp::ToolDefinition*(std::string_view name)> findTool;
};
struct Pipeline {
  std::vector<mcp::ToolMiddleware> middlewares;  // outermost first
  mcp::Hooks hooks;
};

struct RegistrySeams {
  // Creates the low-balance engine from the client and the cache size.
  std::function<core::Result<LowBalanceParts>(const ToolsConfig&)> makeLowBalance;
  // Builds the tool-handler middlewares and the lifecycle hooks.
  std::function<Pipeline(const PipelineInputs&)> makePipeline;
  // Creates the shared subdomain_lookup tool with its result cache.
  std::function<core::Result<ToolPtr>(const ToolsConfig&)> makeSubdomainLookup;
  // Adds the `confirm` argument to definitions whose worst case exceeds the spend cap.
  std::function<void(mcp::ToolDefinition&)> declareConfirm;
  // Creates tool_search over the registered definitions (in registration order).
  std::function<ToolPtr(std::vector<mcp::ToolDefinition> tools, const std::string& branding)> makeToolSearch;
};

// defaultSeams(): the seams as this build fills them.
RegistrySeams defaultSeams();

struct ToolsSetup {
  std::shared_ptr<mcp::Server> server;
  std::function<void()> close;  // Close() on the close list, in order
};

core::Result<ToolsSetup> setupToolsImpl(const ToolsConfig& cfg, bool hosted);

// setupToolsImplForTest(): the same with a given table, seams and loggers.
struct RegistryEnv {
  std::span<const RegistryEntry> table;
  RegistrySeams seams;
  core::Logger* serverLogger = nullptr;   // default: a logger on standard error
  core::Logger* processLogger = nullptr;  // default: core::processLogger()
};
core::Result<ToolsSetup> setupToolsImplForTest(const ToolsConfig& cfg, bool hosted, const RegistryEnv& env);

}  // namespace velloran::registry
