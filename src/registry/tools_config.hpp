// File: registry/tools_config.hpp
//
// ToolsConfig: what start-up hands to the tool registry (setupToolsImpl).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lowbalance/config.hpp"

namespace velloran::upstream {
class WhoisClient;
}
namespace velloran::store {
class Shared;
}

namespace velloran::registry {

struct ToolsConfig {
  std::shared_ptr<upstream::WhoisClient> Client;  // the upstream client
  std::string Version;                            // the program version
  std::vector<std::string> DisabledTools;         // registry keys not to register
  long long CacheSizeMB = 0;                      // size of each result cache; 0 disables caching
  // Redis shared with other replicas for the result caches, balance
  // snapshots and notice cooldowns; null: all in memory.
  std::shared_ptr<store::Shared> Shared;
  std::string Branding;
  bool DeferLoading = false;                      // defer non-hero tools behind tool_search
  std::vector<std::string> HeroTools;             // definition names that stay loaded
  bool HeroToolsSet = false;                      // --hero-tools given or a hero variable non-blank
  long long MaxResultBytes = 8ll << 20;           // larger results become an error result
  // How long bulk_whois and bulk_email_verification wait for their upstream
  // job before handing over a job ID (shorter only in tests).
  std::chrono::nanoseconds BulkWaitBudget = std::chrono::seconds(20);
  lowbalance::Config LowBalance;                  // the low-balance notices (off by default)
};

}  // namespace velloran::registry
