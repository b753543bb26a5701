// The registry table: the one list of the server's tools, in registration
// order. Each row names its registry key and builds its tool.
#include <memory>
#include <utility>

#include "server/registry.hpp"
#include "tools/lookup/domain_profile_tools.hpp"
#include "tools/lookup/reputation_tools.hpp"
#include "tools/lookup/website_screenshot_tool.hpp"
#include "tools/lookup/whois_tool.hpp"
#include "upstream/whois_client.hpp"

namespace velloran::server {

namespace {

// withClient(): a tool of type T built on the upstream client. The tool
// holds the client by reference; the pointer returned shares the client's
// ownership, so the client lives as long as the tool.
template <class T>
core::Result<ToolPtr> withClient(const RegistryDeps& deps) {
  if (!deps.cfg.Client) return core::Error::New("no upstream client configured");
  struct Owned {
    explicit Owned(std::shared_ptr<upstream::WhoisClient> c) : client(std::move(c)), tool(*client) {}
    std::shared_ptr<upstream::WhoisClient> client;
    T tool;
  };
  auto owned = std::make_shared<Owned>(deps.cfg.Client);
  return ToolPtr(owned, &owned->tool);
}

}  // namespace

std::span<const RegistryEntry> registryTable() {
  static const std::vector<RegistryEntry> table = {
      {"whois", withClient<tools::WhoisTool>},
      {"categorization", withClient<tools::CategorizationTool>},
      {"threat_intelligence", withClient<tools::ThreatIntelligenceTool>},
      {"domain_info", withClient<tools::DomainInfoTool>},
      {"typosquatting", withClient<tools::TyposquattingTool>},
      {"domain_reputation", withClient<tools::DomainReputationTool>},
      // The address guard looks names up with the system's resolver.
      {"website_screenshot", withClient<tools::WebsiteScreenshotTool>},
  };
  return table;
}

}  // namespace velloran::server
