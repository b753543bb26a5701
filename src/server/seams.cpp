// defaultSeams(): what this build plugs into the registry. Modules that do
// not exist yet leave their seam empty, which the registry treats as "none":
// no low-balance engine yet.
#include <memory>

#include "server/pipeline.hpp"
#include "server/registry.hpp"
#include "server/spend_cap.hpp"
#include "tools/discovery/tool_search_tool.hpp"

namespace velloran::server {

RegistrySeams defaultSeams() {
  RegistrySeams seams;
  seams.makePipeline = &buildPipeline;
  seams.makeSubdomainLookup = &makeSubdomainLookupTool;
  seams.declareConfirm = [](mcp::ToolDefinition& def) { (void)declareConfirm(def.name, def.inputSchema); };
  seams.makeToolSearch = [](std::vector<mcp::ToolDefinition> tools, const std::string& branding) -> ToolPtr {
    return std::make_shared<tools::ToolSearchTool>(branding, std::move(tools));
  };
  return seams;
}

}  // namespace velloran::server
