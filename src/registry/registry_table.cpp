// The registry table: the one list of the server's tools, in registration
// order. Each row names its registry key and builds its tool.
#include <memory>
#include <utility>

#include "registry/registry.hpp"
#include "tools/account/account_balance_tool.hpp"
#include "tools/bulk/bulk_vpn_proxy_detection_tool.hpp"
#include "tools/bulk/fanout_tools.hpp"
#include "tools/bulk/native_job_tools.hpp"
#include "tools/lookup/dns_lookup_tool.hpp"
#include "tools/lookup/domain_profile_tools.hpp"
#include "tools/lookup/email_tools.hpp"
#include "tools/lookup/ip_tools.hpp"
#include "tools/lookup/reputation_tools.hpp"
#include "tools/lookup/ssl_certificates_tool.hpp"
#include "tools/lookup/website_screenshot_tool.hpp"
#include "tools/lookup/whois_tool.hpp"
#include "tools/research/brand_alert_tool.hpp"
#include "tools/research/dns_history_tool.hpp"
#include "tools/research/domain_subdomain_discovery_tool.hpp"
#include "tools/research/registrant_alert_tool.hpp"
#include "tools/research/reverse_dns_tool.hpp"
#include "tools/research/reverse_lookup_tools.hpp"
#include "tools/research/reverse_whois_advanced_tool.hpp"
#include "tools/research/reverse_whois_tool.hpp"
#include "tools/research/subdomain_lookup_tool.hpp"
#include "tools/research/whois_history_tool.hpp"
#include "upstream/whois_client.hpp"

namespace velloran::registry {

namespace {

// keepingClient(): `tool` as a ToolPtr that also keeps the client it was
// built on alive; the tool goes first.
template <class T>
ToolPtr keepingClient(std::shared_ptr<upstream::WhoisClient> client, std::shared_ptr<T> tool) {
  struct Owned {
    std::shared_ptr<upstream::WhoisClient> client;
    std::shared_ptr<T> tool;
  };
  auto owned = std::make_shared<Owned>(Owned{std::move(client), std::move(tool)});
  return ToolPtr(owned, owned->tool.get());
}

// ownedTool(): a tool of type T built on the upstream client and on `extra`
// constructor arguments after it. The tool holds the client by reference;
// the pointer returned also keeps the client alive, so it lives as long as
// the tool.
template <class T, class... Extra>
core::Result<ToolPtr> ownedTool(const RegistryDeps& deps, Extra... extra) {
  if (!deps.cfg.Client) return core::Error::New("no upstream client configured");
  return keepingClient(deps.cfg.Client, std::make_shared<T>(*deps.cfg.Client, std::move(extra)...));
}

// withClient(): a tool of type T built on the upstream client alone.
template <class T>
core::Result<ToolPtr> withClient(const RegistryDeps& deps) {
  return ownedTool<T>(deps);
}

// bulkTool(): a bulk tool, which also names its envelope's key after the branding.
template <class T>
core::Result<ToolPtr> bulkTool(const RegistryDeps& deps) {
  return ownedTool<T>(deps, deps.cfg.Branding);
}

// resultLimit(): the result limit as the native job tools take it (0: none),
// so that they hand over or page rows that would not be sent.
std::size_t resultLimit(const ToolsConfig& cfg) {
  return cfg.MaxResultBytes > 0 ? static_cast<std::size_t>(cfg.MaxResultBytes) : 0;
}

// nativeJobTool(): a bulk tool over an upstream job, which waits for the job
// up to the configured budget, polling every 2 seconds.
template <class T>
core::Result<ToolPtr> nativeJobTool(const RegistryDeps& deps) {
  return ownedTool<T>(deps, deps.cfg.Branding,
                      tools::NativeJobTiming{.waitBudget = deps.cfg.BulkWaitBudget,
                                             .pollCadence = std::chrono::seconds(2)},
                      resultLimit(deps.cfg), deps.jobTasks);
}

// bulkJobResults(): bulk_job_results, which pages a job's rows to the result limit.
core::Result<ToolPtr> bulkJobResults(const RegistryDeps& deps) {
  return ownedTool<tools::BulkJobResultsTool>(deps, deps.cfg.Branding, resultLimit(deps.cfg));
}

core::Result<ToolPtr> whoisHistory(const RegistryDeps& deps) {
  if (!deps.cfg.Client) return core::Error::New("no upstream client configured");
  auto tool = tools::NewWhoisHistoryToolWithCache(*deps.cfg.Client, deps.cfg.CacheSizeMB, core::systemClock(),
                                                  deps.cfg.Shared);
  if (!tool) return tool.error();
  return keepingClient(deps.cfg.Client, std::move(*tool));
}

// subdomainLookup(): the one instance that bulk_subdomain_lookup shares.
core::Result<ToolPtr> subdomainLookup(const RegistryDeps& deps) {
  if (!deps.subdomainLookup) return core::Error::New("no shared subdomain_lookup tool");
  return deps.subdomainLookup;
}

// bulkSubdomainLookup(): bulk_subdomain_lookup over that same instance, so
// both tools share one result cache.
core::Result<ToolPtr> bulkSubdomainLookup(const RegistryDeps& deps) {
  auto shared = std::dynamic_pointer_cast<tools::SubdomainLookupTool>(deps.subdomainLookup);
  if (!shared) return core::Error::New("no shared subdomain_lookup tool");
  return ToolPtr(std::make_shared<tools::BulkSubdomainLookupTool>(std::move(shared), deps.cfg.Branding));
}

}  // namespace

core::Result<ToolPtr> makeSubdomainLookupTool(const ToolsConfig& cfg) {
  if (!cfg.Client) return ToolPtr();
  auto tool = tools::NewSubdomainLookupToolWithCache(*cfg.Client, cfg.CacheSizeMB, core::systemClock(), cfg.Shared);
  if (!tool) return tool.error();
  return keepingClient(cfg.Client, std::move(*tool));
}

// The number after a row is its place in the full list of 35 tools; rows
// still to come go between them.
std::span<const RegistryEntry> registryTable() {
  static const std::vector<RegistryEntry> table = {
      {"whois", withClient<tools::WhoisTool>},                                  // 1
      {"categorization", withClient<tools::CategorizationTool>},                // 2
      {"email_verification", withClient<tools::EmailVerificationTool>},         // 3
      {"reverse_ip", withClient<tools::ReverseIpTool>},                         // 4
      {"reverse_mx", withClient<tools::ReverseMxTool>},                         // 5
      {"reverse_ns", withClient<tools::ReverseNsTool>},                         // 6
      {"reverse_dns", withClient<tools::ReverseDnsTool>},                       // 7
      {"reverse_whois", withClient<tools::ReverseWhoisTool>},                   // 8
      {"reverse_whois_advanced", withClient<tools::ReverseWhoisAdvancedTool>},  // 9
      {"registrant_alert", withClient<tools::RegistrantAlertTool>},             // 10
      {"brand_alert", withClient<tools::BrandAlertTool>},                       // 11
      {"disposable_email_check", withClient<tools::DisposableEmailCheckTool>},  // 12
      {"whois_history", whoisHistory},                                          // 13
      {"ssl_certificates", withClient<tools::SslCertificatesTool>},             // 14
      {"subdomain_lookup", subdomainLookup},                                    // 15
      {"domain_subdomain_discovery", withClient<tools::DomainSubdomainDiscoveryTool>},  // 16
      {"dns_lookup", withClient<tools::DnsLookupTool>},                         // 17
      {"dns_history", withClient<tools::DnsHistoryTool>},                       // 18
      {"ip_geolocation", withClient<tools::IpGeolocationTool>},                 // 19
      {"ip_netblocks", withClient<tools::IpNetblocksTool>},                     // 20
      {"threat_intelligence", withClient<tools::ThreatIntelligenceTool>},       // 21
      {"domain_info", withClient<tools::DomainInfoTool>},                       // 22
      {"typosquatting", withClient<tools::TyposquattingTool>},                  // 23
      {"domain_reputation", withClient<tools::DomainReputationTool>},           // 24
      // The address guard looks names up with the system's resolver.
      {"website_screenshot", withClient<tools::WebsiteScreenshotTool>},         // 25
      {"vpn_proxy_detection", withClient<tools::VpnProxyDetectionTool>},        // 26
      {"bulk_whois", nativeJobTool<tools::BulkWhoisTool>},                      // 27
      {"bulk_dns_lookup", bulkTool<tools::BulkDnsLookupTool>},                  // 28
      {"bulk_subdomain_lookup", bulkSubdomainLookup},                           // 29
      {"bulk_ip_geolocation", bulkTool<tools::BulkIpGeolocationTool>},          // 30
      {"bulk_email_verification", nativeJobTool<tools::BulkEmailVerificationTool>},  // 31
      {"bulk_vpn_proxy_detection", bulkTool<tools::BulkVpnProxyDetectionTool>},      // 32
      {"bulk_job_status", bulkTool<tools::BulkJobStatusTool>},                       // 33
      {"bulk_job_results", bulkJobResults},                                          // 34
      {"account_balance", withClient<tools::AccountBalanceTool>},               // 35
  };
  return table;
}

}  // namespace velloran::registry
