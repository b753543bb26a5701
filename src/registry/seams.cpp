// defaultSeams(): what this build plugs into the registry.
#include <memory>

#include "lowbalance/lowbalance.hpp"

#include "registry/pipeline.hpp"
#include "registry/registry.hpp"
#include "registry/spend_cap.hpp"
#include "tools/discovery/tool_search_tool.hpp"

namespace velloran::registry {

namespace {

// The engine on the registry's close list.
class LowBalanceCloser final : public tools::Closeable {
 public:
  explicit LowBalanceCloser(lowbalance::EnginePtr engine) : engine_(std::move(engine)) {}
  void Close() override { engine_->Close(); }

 private:
  lowbalance::EnginePtr engine_;
};

// Fails only when NewHook does, and passes that error on. The parts otherwise carry an engine to
// close, and the two hooks stay empty functions if the engine is not enabled, so whoever calls
// them has to test them first.
core::Result<LowBalanceParts> makeLowBalance(const ToolsConfig& cfg) {
  auto engine = lowbalance::NewHook(cfg.LowBalance, cfg.Client, cfg.CacheSizeMB, cfg.Shared);
  if (!engine) return engine.error();
  LowBalanceParts parts;
  parts.engine = std::make_shared<LowBalanceCloser>(*engine);
  if (!(*engine)->enabled()) return parts;  // nothing to hook; Close() still runs
  // Each hook captures its own copy of the engine pointer, because the local `engine` is gone once
  // this function returns. The request ID is dropped here as the engine does not take it.
  parts.afterCall = [e = *engine](const core::Context& ctx, const mcp::RequestId&, const mcp::CallToolRequest& req,
                                  mcp::CallToolResult& r) { e->AfterCall(ctx, req, r); };
  parts.prewarm = [e = *engine](const core::Context& ctx, const mcp::RequestId&, const mcp::InitializeRequest&,
                                const mcp::InitializeResult&) { e->Prewarm(ctx); };
  return parts;
}

}  // namespace

RegistrySeams defaultSeams() {
  RegistrySeams seams;
  seams.makeLowBalance = &makeLowBalance;
  seams.makePipeline = &buildPipeline;
  seams.makeSubdomainLookup = &makeSubdomainLookupTool;
  // The row is looked up by definition name, not by registry key, and the seam returns nothing, so
  // whether `confirm` was added is deliberately discarded.
  seams.declareConfirm = [](mcp::ToolDefinition& def) { (void)declareConfirm(def.name, def.inputSchema); };
  seams.makeToolSearch = [](std::vector<mcp::ToolDefinition> tools, const std::string& branding) -> ToolPtr {
    return std::make_shared<tools::ToolSearchTool>(branding, std::move(tools));
  };
  return seams;
}

}  // namespace velloran::registry
