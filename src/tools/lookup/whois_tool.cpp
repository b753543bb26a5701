/*
 * Defines the whois tool as a Spec type plugged into the LookupTool template. WhoisSpec supplies
 * the argument table, the definition text, the client operations, a check and a conversion to
 * upstream parameters. The check and the conversion are coupled: check rewrites the query type in
 * lower case inside the bound arguments, and toParams compares it against lower-case names. The
 * instantiation at the end puts the template's code for this Spec into this source file.
 */
#include "tools/lookup/whois_tool.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/strings.hpp"
#include "tools/lookup/lookup_tool_impl.hpp"

namespace velloran::tools {

namespace detail {

namespace {

// The query types in the order clients see them; the upstream numbers them
// auto 0, rdap 1, whois 2.
constexpr std::array<std::string_view, 3> kQueryTypes{"auto", "whois", "rdap"};

// Adding an argument takes a field here, a row in kArgs and a line in toParams.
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

}  // namespace

// Stays outside the unnamed namespace because the header declares detail::WhoisSpec and names it
// in the WhoisTool alias; inside, it would be a different type.
struct WhoisSpec {
  using Args = WhoisArgs;
  static constexpr auto kArgs = args::argTable(
      args::arg("domain", &Args::domain, args::String{.description = "Domain name to query.", .required = true}),
      args::arg("query_type", &Args::queryType,
                args::String{.description = "Query type: \"auto\", \"whois\", or \"rdap\". \"rdap\" is only supported in "
                                            "domain queries but might not be available for all domains. \"auto\" "
                                            "will always choose correctly.",
                             .defaultValue = "auto",
                             .enumValues = kQueryTypes}),
      args::arg("prefer_refresh_even_if_incomplete", &Args::preferRefresh,
                args::Boolean{.description = "If true, provides most up-to-date but potentially incomplete data."}),
      args::arg("force_refresh", &Args::forceRefresh,
                args::Boolean{.description = "If true, forces hard refresh. Costs 5 API calls."}),
      args::arg("include_domain_availability", &Args::includeAvailability,
                args::Boolean{.description = "If true, includes domain availability status."}),
      args::arg("include_ip_for_domain_queried", &Args::includeIP,
                args::Boolean{.description = "If true, includes hosting IP address for the domain."}),
      args::arg("get_host_ip_whois_on_no_domain_data", &Args::hostIPWhois,
                args::Boolean{.description = "If true, returns host IP WHOIS when domain WHOIS is unavailable."}),
      args::arg("get_registrar_proxy_data", &Args::registrarProxyData,
                args::Boolean{.description = "If true, includes registrar WHOIS proxy info in \"privateWhoisProxy\"."}),
      args::arg("fetch_whois_from_registry_only", &Args::registryOnly,
                args::Boolean{.description = "If true, returns only registry WHOIS data, not registrar data."}),
      args::arg("remove_raw_text", &Args::removeRawText,
                args::Boolean{.description = "If true, removes raw text from WHOIS output."}),
      args::arg("parse_registry_raw_text", &Args::parseRegistryRawText,
                args::Boolean{.description = "If true, provides parsed format for registry information."}),
      args::arg("parse_registrar_raw_text", &Args::parseRegistrarRawText,
                args::Boolean{.description = "If true, provides parsed format for registrar information."}));
  // Has to follow kArgs, whose schema it embeds.
  static constexpr ToolText kText{
      .name = "whois",
      .title = "Whois",
      .description =
          "Look up current WHOIS / RDAP registration data for a single domain \xE2\x80\x94 registrar, "
          "creation/expiry/updated dates, nameservers, status codes, and contact info when not redacted. Use this "
          "as the first move when triaging an unknown or suspicious domain. Do NOT use this when you need "
          "historical ownership changes (use `whois_history`) or when you have many domains in a list (use "
          "`bulk_whois`).",
      .params = args::schemaOf<kArgs>,
  };
  static constexpr auto kOperation = &upstream::WhoisClient::GetWhoisDetails;
  // BrandAlertSpec has no such member, so it is an extra that a Spec may leave out.
  static constexpr auto kOperationBody = &upstream::WhoisClient::GetWhoisDetailsBody;
  static constexpr std::string_view kFailure = "failed to get whois details";

  // A present query type is lowered before it is checked (and sent).
  static core::Error check(Args& a) {
    // The domain is tested first, so when both arguments are bad the caller hears about the
    // domain.
    if (core::Error err = requireText("domain", a.domain)) return err;
    // An absent query type is valid; the empty Error means success.
    if (!a.queryType) return {};
    *a.queryType = core::toLowerAscii(*a.queryType);
    // Because the arguments are taken by non-const reference, "RDAP" is stored back as "rdap",
    // which passes here and is what toParams later sees.
    return args::ValidateEnum("query_type", *a.queryType, kQueryTypes);
  }

  // toParams(): the query type, when present, is already lowered and one of
  // kQueryTypes. The operation adds "_parse" when a raw text is to be parsed.
  static upstream::GetWhoisDetailsParams toParams(const Args& a) {
    upstream::GetWhoisDetailsParams p;
    p.DomainName = a.domain;
    // The position in kQueryTypes cannot serve as the number: "whois" is second there but is sent
    // as 2, and "rdap" is third but is sent as 1. The last branch takes whatever is neither "auto"
    // nor "rdap", so it relies on check having run. Without a query type the member keeps its
    // initial value.
    if (a.queryType) p.QueryType = *a.queryType == "auto" ? 0 : *a.queryType == "rdap" ? 1 : 2;
    // The ten sources from here on share one type, so a swapped pair would still compile; compare
    // each line with its row in kArgs when editing.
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
};

}  // namespace detail

// The header's extern template keeps other source files from instantiating this class implicitly,
// so they link against the code generated here. It must come after WhoisSpec is complete.
template class LookupTool<detail::WhoisSpec>;

}  // namespace velloran::tools
