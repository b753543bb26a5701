/*
 * Defines what LookupTool needs for historical DNS searches: an argument table, the text shown to
 * clients, the checks and the mapping to upstream parameters. The table binds JSON arguments to
 * DnsHistoryArgs, check() settles which of them a given search type needs, and toParams() turns
 * the result into one request. toParams() relies on check() having passed, because it reads the
 * limit without testing it.
 */
#include "tools/research/dns_history_tool.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/strings.hpp"
#include "tools/lookup/lookup_tool_impl.hpp"

namespace velloran::tools {

namespace detail {

namespace {

constexpr std::array<std::string_view, 2> kSearchTypes{"forward", "reverse"};
// Feeds both the schema's enum and check(), so the advertised values and the accepted ones change
// together.
constexpr std::array<std::string_view, 4> kDnsHistoryRecordTypes{"a", "A", "aaaa", "AAAA"};

struct DnsHistoryArgs {
  std::string searchType;
  std::string recordType;
  std::optional<std::string> domainName;
  std::optional<std::string> ipAddress;
  // Optional although the argument is required, so that an absent limit gets the "required" error
  // while a limit of 0 gets the range error.
  std::optional<std::int64_t> limit;
};

// requireFor(): the argument a search of `type` cannot do without, when the
// search is of that type (in any letter case).
core::Error requireFor(std::string_view searchType, std::string_view type, std::string_view field,
                       const std::optional<std::string>& value) {
  // An empty string counts as missing. With search_type "Reverse" and ip_address "", the type
  // matches "reverse" and the value is empty, so the error is returned; with "forward" the same
  // call passes.
  if (!core::equalsIgnoreCaseAscii(searchType, type) || (value && !value->empty())) return {};
  // Quotes the lower-case `type` rather than the caller's spelling, so "Forward" is reported as
  // "forward".
  return args::NewConditionalRequiredError(field, "search_type is \"" + std::string(type) + "\"");
}

}  // namespace

struct DnsHistorySpec {
  using Args = DnsHistoryArgs;
  static constexpr auto kArgs = args::argTable(
      args::arg("search_type", &Args::searchType,
                args::String{.description = "Search type: \"forward\" or \"reverse\".",
                             .required = true,
                             .enumValues = kSearchTypes}),
      args::arg("record_type", &Args::recordType,
                args::String{.description = "DNS record type: \"a\" or \"aaaa\". Case insensitive.",
                             .required = true,
                             .enumValues = kDnsHistoryRecordTypes}),
      args::arg("domain_name", &Args::domainName,
                args::String{.description = "Required if \"forward\" search type. Domain name to search."}),
      args::arg("ip_address", &Args::ipAddress,
                args::String{.description = "Required if \"reverse\" search type. IP address to search. IPv4 returns A "
                                            "records, IPv6 returns AAAA records."}),
      args::arg("limit", &Args::limit,
                args::Number{.description = "Maximum records to return. Range: 1-1000. Recommended: 50.",
                             .required = true,
                             .minimum = 1,
                             .maximum = 1000}));
  static constexpr ToolText kText{
      .name = "dns_history",
      .title = "DNS History",
      .description =
          "Look up historical DNS records for a domain (forward) or domains historically associated with an IP "
          "(reverse). Use this when investigating infrastructure pivots, domain takeovers, or when a current "
          "`dns_lookup` returns sparse/expired data. Do NOT use this for current resolution (use `dns_lookup`) or "
          "for the live set of domains on an IP right now (use `reverse_ip`).",
      .params = args::schemaOf<kArgs>,
  };
  static constexpr auto kOperation = &upstream::WhoisClient::GetDNSHistory;
  static constexpr std::string_view kFailure = "failed to get DNS history";

  // The search type is checked ignoring case, so "Forward" needs a domain
  // just as "forward" does; it is sent as written.
  static core::Error check(Args& a) {
    if (auto err = args::ValidateEnum("search_type", a.searchType, kSearchTypes)) return err;
    if (auto err = args::ValidateEnum("record_type", a.recordType, kDnsHistoryRecordTypes)) return err;
    // Only the argument the search type needs is demanded. A forward search that also carries an
    // ip_address is not refused, and toParams() sends both.
    if (auto err = requireFor(a.searchType, "forward", "domain_name", a.domainName)) return err;
    if (auto err = requireFor(a.searchType, "reverse", "ip_address", a.ipAddress)) return err;
    // Must come before the range check below, which dereferences the limit.
    if (!a.limit) return args::NewRequiredError("limit");
    // The bounds repeat the minimum and maximum in kArgs and the range in its description; change
    // them together.
    return args::ValidateIntRange("limit", *a.limit, 1, 1000);
  }

  // The operation lowers the record type.
  static upstream::GetDNSHistoryParams toParams(const Args& a) {
    // The argument a search does not use goes as an empty string.
    return {.RecordType = a.recordType,
            .SearchType = a.searchType,
            .DomainName = a.domainName.value_or(""),
            .IPAddress = a.ipAddress.value_or(""),
            .Limit = *a.limit};
  }
};

}  // namespace detail

// The header declares this instantiation extern, so the member code is emitted here; without this
// line, users of the tool would not link.
template class LookupTool<detail::DnsHistorySpec>;

}  // namespace velloran::tools
