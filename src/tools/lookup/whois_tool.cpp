#include "tools/lookup/whois_tool.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/strings.hpp"
#include "response/response.hpp"
#include "upstream/whois_client.hpp"
#include "utils/args.hpp"
#include "utils/errors.hpp"
#include "utils/token.hpp"
#include "utils/validation.hpp"

namespace velloran::tools {

namespace {

namespace json = boost::json;

constexpr std::string_view kDescription =
    "Look up current WHOIS / RDAP registration data for a single domain \xE2\x80\x94 registrar, "
    "creation/expiry/updated dates, nameservers, status codes, and contact info when not redacted. Use this "
    "as the first move when triaging an unknown or suspicious domain. Do NOT use this when you need "
    "historical ownership changes (use `whois_history`) or when you have many domains in a list (use "
    "`bulk_whois`).";

// The query types in the order clients see them; the upstream numbers them
// auto 0, rdap 1, whois 2.
constexpr std::array<std::string_view, 3> kQueryTypes{"auto", "whois", "rdap"};

struct WhoisArgs {
  std::string domain;
  std::optional<std::string> queryType;
  std::optional<bool> preferRefresh;
  std::optional<bool> forceRefresh;
  std::optional<bool> includeAvailability;
  std::optional<bool> includeIP;
  std::optional<bool> hostIPWhois;
  std::optional<bool> registrarProxyData;
  std::optional<bool> registryOnly;
  std::optional<bool> removeRawText;
  std::optional<bool> parseRegistryRawText;
  std::optional<bool> parseRegistrarRawText;
};

constexpr auto kArgs = utils::argTable(
    utils::arg("domain", &WhoisArgs::domain), utils::arg("query_type", &WhoisArgs::queryType),
    utils::arg("prefer_refresh_even_if_incomplete", &WhoisArgs::preferRefresh),
    utils::arg("force_refresh", &WhoisArgs::forceRefresh),
    utils::arg("include_domain_availability", &WhoisArgs::includeAvailability),
    utils::arg("include_ip_for_domain_queried", &WhoisArgs::includeIP),
    utils::arg("get_host_ip_whois_on_no_domain_data", &WhoisArgs::hostIPWhois),
    utils::arg("get_registrar_proxy_data", &WhoisArgs::registrarProxyData),
    utils::arg("fetch_whois_from_registry_only", &WhoisArgs::registryOnly),
    utils::arg("remove_raw_text", &WhoisArgs::removeRawText),
    utils::arg("parse_registry_raw_text", &WhoisArgs::parseRegistryRawText),
    utils::arg("parse_registrar_raw_text", &WhoisArgs::parseRegistrarRawText));

// The boolean options, in the order of the input schema, with their
// descriptions.
struct BoolOption {
  std::string_view name;
  std::string_view description;
};
constexpr BoolOption kBoolOptions[] = {
    {"prefer_refresh_even_if_incomplete", "If true, provides most up-to-date but potentially incomplete data."},
    {"force_refresh", "If true, forces hard refresh. Costs 5 API calls."},
    {"include_domain_availability", "If true, includes domain availability status."},
    {"include_ip_for_domain_queried", "If true, includes hosting IP address for the domain."},
    {"get_host_ip_whois_on_no_domain_data", "If true, returns host IP WHOIS when domain WHOIS is unavailable."},
    {"get_registrar_proxy_data", "If true, includes registrar WHOIS proxy info in \"privateWhoisProxy\"."},
    {"fetch_whois_from_registry_only", "If true, returns only registry WHOIS data, not registrar data."},
    {"remove_raw_text", "If true, removes raw text from WHOIS output."},
    {"parse_registry_raw_text", "If true, provides parsed format for registry information."},
    {"parse_registrar_raw_text", "If true, provides parsed format for registrar information."},
};

mcp::ToolDefinition makeDefinition() {
  mcp::ToolDefinition def;
  def.name = "whois";
  def.description = std::string(kDescription);
  def.annotations.title = "Whois";
  def.annotations.readOnlyHint = true;
  def.annotations.destructiveHint = false;
  def.annotations.idempotentHint = true;
  def.annotations.openWorldHint = true;

  json::object properties;
  properties["domain"] = json::object{{"type", "string"}, {"description", "Domain name to query."}};
  json::array queryTypes;
  for (std::string_view t : kQueryTypes) queryTypes.emplace_back(t);
  properties["query_type"] = json::object{
      {"type", "string"},
      {"description",
       "Query type: \"auto\", \"whois\", or \"rdap\". \"rdap\" is only supported in domain queries but might not "
       "be available for all domains. \"auto\" will always choose correctly."},
      {"enum", std::move(queryTypes)},
      {"default", "auto"}};
  for (const BoolOption& o : kBoolOptions)
    properties[o.name] = json::object{{"type", "boolean"}, {"description", o.description}};

  def.inputSchema = json::object{
      {"type", "object"}, {"properties", std::move(properties)}, {"required", json::array{"domain"}}};
  return def;
}

// flag(): a present boolean option as the upstream's 1 or 0; absent stays absent.
upstream::OptInt flag(std::optional<bool> b) {
  if (!b) return std::nullopt;
  return *b ? 1 : 0;
}

// toParams(): the checked arguments as the upstream's parameter record. The
// query type, when present, is already lowered and one of kQueryTypes.
upstream::GetWhoisDetailsParams toParams(WhoisArgs&& a) {
  upstream::GetWhoisDetailsParams p;
  p.DomainName = std::move(a.domain);
  if (a.queryType) {
    if (*a.queryType == "auto") p.QueryType = 0;
    else if (*a.queryType == "rdap") p.QueryType = 1;
    else p.QueryType = 2;
  }
  p.PreferRefreshEvenIfIncomplete = flag(a.preferRefresh);
  p.ForceRefresh = flag(a.forceRefresh);
  p.IncludeDomainAvailability = flag(a.includeAvailability);
  p.IncludeIPForDomainQueried = flag(a.includeIP);
  p.GetHostIPWhoisOnNoDomainData = flag(a.hostIPWhois);
  p.GetRegistrarProxyData = flag(a.registrarProxyData);
  p.FetchWhoisFromRegistryOnly = flag(a.registryOnly);
  p.RemoveRawText = flag(a.removeRawText);
  p.ParseRegistryRawText = flag(a.parseRegistryRawText);
  p.ParseRegistrarRawText = flag(a.parseRegistrarRawText);
  return p;
}

}  // namespace

WhoisTool::WhoisTool(upstream::WhoisClient& client) : client_(client), definition_(makeDefinition()) {}

const mcp::ToolDefinition& WhoisTool::definition() const { return definition_; }

core::Result<mcp::CallToolResult> WhoisTool::Handle(const core::Context& ctx, const mcp::CallToolRequest& req) {
  auto args = utils::bindArgs<WhoisArgs>(req.arguments, kArgs);
  if (!args) return core::Wrap("failed to parse tool input", utils::ParseJSONUnmarshalError(args.error()));

  if (args->domain.empty()) return core::Wrap("validation failed", utils::NewRequiredError("domain"));
  if (args->queryType) {
    *args->queryType = core::toLowerAscii(*args->queryType);
    if (auto err = utils::ValidateEnum("query_type", *args->queryType, kQueryTypes))
      return core::Wrap("validation failed", err);
  }

  auto answer = client_.GetWhoisDetails(ctx, utils::TokenFromContext(ctx), toParams(std::move(*args)));
  if (!answer) return response::Error(core::Wrap("failed to get whois details", answer.error()));

  auto shaped = response::JSON(client_.GetBranding(), json::value(std::move(*answer)));
  if (!shaped) return core::Wrap("failed to format response", shaped.error());
  return shaped;
}

}  // namespace velloran::tools
