/*
 * Maps tool names to the product whose credits they spend, and product IDs to display names,
 * through linear scans of two constant tables. The ID links them: ProductNameForTool goes from
 * tool to ID to name, and ToolsForProduct reads the tool table backwards. Engine::AfterCall uses
 * ProductIDForTool to pick the balance it checks, so a tool without a row gets neither notice nor
 * hint.
 */
#include "lowbalance/products.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace velloran::lowbalance {

namespace {

constexpr std::array<std::pair<int, std::string_view>, 12> kProducts{{
    {1, "Registry Lookup API"},
    {8, "Address Location API"},
    {14, "Domain Insight Bundle"},
    {20, "Domain Trust API"},
    {21, "Site Topic API"},
    {23, "Address Range API"},
    {26, "Name Record API"},
    {27, "Page Capture API"},
    {61, "Certificate Chain API"},
    {75, "Mailbox Check API v3"},
    {76, "Threat Signal API"},
    {92, "Anonymizer Detection API"},
}};

// Keep each name to one row, as ProductIDForTool stops at the first match, and give each ID used
// here a row in kProducts. The length is spelled out: one row too many does not compile, while a
// length set too high leaves rows with an empty name and ID 0.
constexpr std::array<std::pair<std::string_view, int>, 32> kToolProducts{{
    {"whois", 1},
    {"bulk_whois", 1},
    {"ipgeolocation", 8},
    {"bulk_ip_geolocation", 8},
    {"whois_history", 14},
    {"reverse_whois", 14},
    {"reverse_whois_advanced", 14},
    {"subdomain_lookup", 14},
    {"bulk_subdomain_lookup", 14},
    {"domain_and_subdomain_discovery", 14},
    {"brand_alert", 14},
    {"registrant_alert", 14},
    {"dns_history", 14},
    {"reverse_ip", 14},
    {"reverse_mx", 14},
    {"reverse_ns", 14},
    {"reverse_dns", 14},
    {"domain_info", 14},
    {"typosquatting", 14},
    {"domain_reputation", 20},
    {"categorization", 21},
    {"ip_netblocks", 23},
    {"dns_lookup", 26},
    {"bulk_dns_lookup", 26},
    {"website_screenshot", 27},
    {"ssl_certificates", 61},
    {"email_verification", 75},
    {"bulk_email_verification", 75},
    {"disposable_email_check", 75},
    {"threat_intelligence", 76},
    {"vpn_proxy_detection", 92},
    {"bulk_vpn_proxy_detection", 92},
}};

}  // namespace

std::optional<int> ProductIDForTool(std::string_view tool) {
  for (const auto& [name, id] : kToolProducts) {
    if (name == tool) return id;
  }
  return std::nullopt;
}

// The view points at a string literal, so it stays valid for the life of the program.
std::optional<std::string_view> ProductName(std::int64_t productID) {
  for (const auto& [id, name] : kProducts) {
    if (id == productID) return name;
  }
  return std::nullopt;
}

std::optional<std::string_view> ProductNameForTool(std::string_view tool) {
  const auto id = ProductIDForTool(tool);
  if (!id) return std::nullopt;
  return ProductName(*id);
}

std::vector<std::string> ToolsForProduct(std::int64_t productID) {
  std::vector<std::string> out;
  for (const auto& [name, id] : kToolProducts) {
    if (id == productID) out.emplace_back(name);
  }
  // The table is grouped by product, not by name: 75 is collected as email_verification,
  // bulk_email_verification, disposable_email_check, and sorting moves the first to the end. An
  // unknown ID gives an empty list.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace velloran::lowbalance
