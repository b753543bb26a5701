/*
 * Defines what the LookupTool template needs to become the dns_lookup tool: the argument table,
 * the tool text, the upstream operation, the check and the conversion to upstream parameters.
 */
#include "tools/lookup/dns_lookup_tool.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "tools/lookup/lookup_tool_impl.hpp"

namespace velloran::tools {

// The whole string is compared, so "all" inside a list such as "MX,all" is left alone.
std::string dnsQueryType(std::string queryType) {
  if (queryType.empty()) return "A";
  if (queryType == "all") return "_all";
  return queryType;
}

namespace detail {

namespace {

struct DnsLookupArgs {
  std::string domainName;
  std::string queryType;
};

}  // namespace

// Sits outside the unnamed namespace because the header forward-declares it by this name.
struct DnsLookupSpec {
  using Args = DnsLookupArgs;
  static constexpr auto kArgs = args::argTable(
      args::arg("domain_name", &Args::domainName,
                args::String{.description = "Domain name to query.", .required = true}),
      args::arg("query_type", &Args::queryType,
                args::String{.description = "Comma-separated DNS query types (A, MX, NS, SOA, etc.) or \"all\".",
                             .defaultValue = "A"}));
  static constexpr ToolText kText{
      .name = "dns_lookup",
      .title = "DNS Lookup",
      .description =
          "Resolve current DNS records for a domain \xE2\x80\x94 A, AAAA, MX, NS, SOA, TXT, CNAME, PTR, SRV, CAA, DS, "
          "DNSKEY, or `all`. Use this whenever you need today's authoritative answer for any record type. Do NOT "
          "use this for historical resolution data (use `dns_history`), to enumerate domains pointing at an IP "
          "(use `reverse_ip`), or to search records by pattern across the zone (use `reverse_dns`).",
      .params = args::schemaOf<kArgs>,
  };
  static constexpr auto kOperation = &upstream::WhoisClient::GetDNSLookup;
  static constexpr std::string_view kFailure = "failed to get DNS lookup";

  static core::Error check(Args& a) { return requireText("domain_name", a.domainName); }

  static upstream::GetDNSLookupParams toParams(const Args& a) {
    // The schema default covers an omitted type in its description; dnsQueryType() also turns an
    // explicitly empty one into "A".
    return {.DomainName = a.domainName, .Type = dnsQueryType(a.queryType)};
  }
};

}  // namespace detail

// Has to follow the complete spec. The header's extern declaration stops other sources from
// instantiating the class implicitly, so they link against this one.
template class LookupTool<detail::DnsLookupSpec>;

}  // namespace velloran::tools
