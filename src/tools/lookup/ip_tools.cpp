/*
 * Defines what three address lookups accept and how their arguments become an upstream request;
 * LookupTool's Handle supplies the rest. A call's JSON is bound into one of the argument structs,
 * check() enforces the rules that tie arguments together or bound their numbers, and toParams()
 * fills the request from what passed. Optional members carry presence from binding to check(), and
 * the text ones are flattened to empty strings when the request is built. No Spec here has a
 * shape(), so a successful answer is wrapped as it came.
 */
#include "tools/lookup/ip_tools.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "args/errors.hpp"
#include "tools/lookup/lookup_tool_impl.hpp"

namespace velloran::tools {

namespace detail {

namespace {

// ---- ipgeolocation ----

// A member given as "" is still given: it counts against the other two.
struct GeolocationArgs {
  std::optional<std::string> ipAddress;
  std::optional<std::string> domainName;
  std::optional<std::string> emailAddress;
  std::optional<bool> reverseIP;
};

// ---- ip_netblocks ----

struct NetblocksArgs {
  std::optional<std::string> ipAddress;
  std::optional<std::string> organizations;
  std::optional<std::string> asn;
  // Kept optional through to the request, since 0 is a legal netmask and could not double as "not
  // given".
  std::optional<std::int64_t> netmaskValue;
  std::optional<std::int64_t> limit;
  std::optional<std::string> fromNeedle;
};

// Both bounds belong to the range and an absent value is never outside it: against 1 and 1000, the
// values 1 and 1000 pass, 0 and 1001 do not. The `v &&` guard also keeps an empty optional from
// being dereferenced.
bool outside(const std::optional<std::int64_t>& v, std::int64_t min, std::int64_t max) {
  return v && (*v < min || *v > max);
}

// ---- vpn_proxy_detection ----

struct VpnArgs {
  std::string ipAddress;
};

}  // namespace

struct IpGeolocationSpec {
  using Args = GeolocationArgs;
  // No row is marked required, so an empty argument object is a legal call. That the first three
  // exclude each other is told to the client in their descriptions and enforced in check().
  static constexpr auto kArgs = args::argTable(
      args::arg("ip_address", &Args::ipAddress,
                args::String{.description = "IPv4 or IPv6 address. Cannot be used with domain_name or email_address."}),
      args::arg("domain_name", &Args::domainName,
                args::String{.description = "Domain address. Cannot be used with ip_address or email_address."}),
      args::arg("email_address", &Args::emailAddress,
                args::String{.description = "Email address. Cannot be used with ip_address or domain_name."}),
      args::arg("reverse_ip", &Args::reverseIP,
                args::Boolean{.description = "If true, returns 5 domains associated with the IP address."}));
  static constexpr ToolText kText{
      .name = "ipgeolocation",
      .title = "IP Geolocation",
      .description =
          "Get geolocation data (country, region, city, ISP, ASN) for an IP address, domain, or email. Falls back "
          "to the caller's IP if no input is provided. Use this when assessing whether a connection or "
          "registration originates from an unexpected geography. Do NOT use this for IP netblock / ASN ownership "
          "queries (use `ip_netblocks`) or when you have many IPs to enrich (use `bulk_ip_geolocation`).",
      .params = args::schemaOf<kArgs>,
  };
  static constexpr auto kOperation = &upstream::WhoisClient::GetIPGeolocationDetails;
  static constexpr std::string_view kFailure = "failed to get IP geolocation details";

  // None at all is allowed: the upstream then locates the address the
  // request comes from.
  static core::Error check(Args& a) {
    // Each has_value() adds 0 or 1: an address alone gives 1 and passes, an address with a domain
    // gives 2 and is refused.
    const int given = int(a.ipAddress.has_value()) + int(a.domainName.has_value()) + int(a.emailAddress.has_value());
    if (given > 1) {
      return args::refusal("only one of ip_address, domain_name, or email_address can be provided");
    }
    // An empty Error means success; specCheck() tests it as a condition and wraps a set one with
    // "validation failed".
    return {};
  }

  static upstream::GetIPGeolocationDetailsParams toParams(const Args& a) {
    // After check() at most one of the three texts can be non-empty, so "" in the others stands
    // for "not given". {"domain_name":"example.com","reverse_ip":false} gives that domain, two
    // empty texts and ReverseIP 0.
    return {.IPAddress = a.ipAddress.value_or(""),
            .DomainName = a.domainName.value_or(""),
            .EmailAddress = a.emailAddress.value_or(""),
            .ReverseIP = flag(a.reverseIP)};
  }
};

struct IpNetblocksSpec {
  using Args = NetblocksArgs;
  static constexpr auto kArgs = args::argTable(
      args::arg("ip_address", &Args::ipAddress, args::String{.description = "IPv4 or IPv6 address to search."}),
      args::arg("organizations", &Args::organizations,
                args::String{.description = "Comma-separated organization search terms."}),
      args::arg("asn", &Args::asn, args::String{.description = "ASN number to search."}),
      args::arg("netmask_value", &Args::netmaskValue,
                args::Number{.description = "Netmask value: 0-32 for IPv4, 0-128 for IPv6."}),
      args::arg("limit", &Args::limit,
                args::Number{.description = "Maximum records per page. Max: 1000.", .defaultValue = 100}),
      args::arg("from_needle", &Args::fromNeedle,
                args::String{.description = "Pagination needle from previous page's \"inetnum\" response."}));
  // kText reads kArgs through schemaOf, so the table has to be declared first; a new row reaches
  // the binding and the schema together.
  static constexpr ToolText kText{
      .name = "ip_netblocks",
      .title = "IP Netblocks",
      .description =
          "Look up CIDR ranges, ASN number/name, organisation, and each block's last-modified date for an IP "
          "address, ASN, or organisation name. Use this when investigating who owns a chunk of address space or "
          "what netblocks an organisation controls. Do NOT use this for point-in-time geolocation of a single IP "
          "(use `ipgeolocation`) or to enumerate domains on the IP (use `reverse_ip`).",
      .params = args::schemaOf<kArgs>,
  };
  static constexpr auto kOperation = &upstream::WhoisClient::GetIPNetblocksDetails;
  static constexpr std::string_view kFailure = "failed to get IP netblocks details";

  // Several search inputs may be given together; the netmask range is the
  // IPv6 one whatever the address family.
  static core::Error check(Args& a) {
    // A netmask, a limit or a needle does not count as a search input, so {"limit":50} alone is
    // refused here.
    if (!a.ipAddress && !a.organizations && !a.asn) {
      return args::refusal("at least one of ip_address, organizations, or asn must be provided");
    }
    // The range tests run in this order and the first failure is the one reported: limit 0 with
    // netmask_value 200 names just the limit.
    if (outside(a.limit, 1, 1000)) {
      return args::refusal("limit must be between 1 and 1000");
    }
    if (outside(a.netmaskValue, 0, 128)) {
      return args::refusal("netmask_value must be between 0 and 128");
    }
    return {};
  }

  // Absent values are not sent: without `limit` the upstream picks the page size.
  static upstream::GetIPNetblocksDetailsParams toParams(const Args& a) {
    // The texts lose the difference between absent and "" here, while NetmaskValue and Limit are
    // handed over as optionals: netmask_value 0 arrives as 0, an absent one as no value.
    return {.IPAddress = a.ipAddress.value_or(""),
            .Organizations = a.organizations.value_or(""),
            .ASN = a.asn.value_or(""),
            .NetmaskValue = a.netmaskValue,
            .Limit = a.limit,
            .FromNeedle = a.fromNeedle.value_or("")};
  }
};

struct VpnProxyDetectionSpec {
  using Args = VpnArgs;
  static constexpr auto kArgs = args::argTable(
      args::arg("ip_address", &Args::ipAddress,
                args::String{.description = "IP address to classify (e.g., 185.220.101.1). IPv4 recommended; see the "
                                            "tool description for IPv6.",
                             .required = true}));
  static constexpr ToolText kText{
      .name = "vpn_proxy_detection",
      .title = "VPN & Proxy Detection",
      .description =
          "Check whether a single IP address belongs to a known VPN, proxy (including residential and open "
          "proxies), Tor exit node, relay, hosting provider or CDN network. Every plan returns the classification "
          "(e.g. vpn, proxy, tor, hosting, cdn or unknown), `risk_score` (0-100), the `is_vpn` / `is_proxy` / "
          "`is_tor` and related flags, the ASN and reason codes. Provider and netblock owner need a Starter plan "
          "or higher; confidence, first/last seen times and residential-proxy network names need Pro or higher "
          "and are null on lower plans. A residential-proxy network is named only where its exit is attributed. "
          "Data is IPv4-first; IPv6 mostly returns unknown. Reserved and private addresses are rejected. Costs 1 "
          "Anonymizer Detection API credit per successful lookup. Use this to vet the IP behind a login, signup "
          "or API call. Do NOT use this for location data (use `ipgeolocation`) or for 2 or more IPs (use "
          "`bulk_vpn_proxy_detection`).",
      .params = args::schemaOf<kArgs>,
  };
  static constexpr auto kOperation = &upstream::WhoisClient::GetVPNProxyDetection;
  // Handle puts this before the upstream cause and returns it as an error result, whereas a
  // refusal from check() leaves Handle as a handler error.
  static constexpr std::string_view kFailure = "failed to get VPN & proxy detection result";

  // The address is not examined here: the upstream refuses reserved,
  // private and malformed ones.
  static core::Error check(Args& a) { return requireText("ip_address", a.ipAddress); }

  static upstream::GetVPNProxyDetectionParams toParams(const Args& a) { return {.IPAddress = a.ipAddress}; }
};

}  // namespace detail

// A Spec added above needs its own line here to match the extern template in the header; without
// it the tool's users fail to link.
template class LookupTool<detail::IpGeolocationSpec>;
template class LookupTool<detail::IpNetblocksSpec>;
template class LookupTool<detail::VpnProxyDetectionSpec>;

}  // namespace velloran::tools
