#include "tools/research/reverse_lookup_tools.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "tools/lookup/lookup_tool_impl.hpp"
#include "utils/keyremove.hpp"

namespace velloran::tools {

namespace json = boost::json;

void removePreviewDetails(json::object& answer) {
  utils::keyremove::InPlace(&answer, {"first_seen", "last_visit", "active", "wildcard"});
}

void addPageContinuation(json::object& answer) {
  const json::array* result = nullptr;
  if (const json::value* r = answer.if_contains("result")) result = r->if_array();
  if (!result) return;
  std::size_t rows = 0;
  const json::object* last = nullptr;
  for (const json::value& v : *result) {
    if (const json::object* row = v.if_object()) {
      ++rows;
      last = row;
    }
  }
  const bool full = rows >= kReversePageRows;
  std::optional<std::string> needle;
  if (full) {
    const json::value* name = last->if_contains("name");
    if (name && name->is_string() && !name->get_string().empty()) needle = std::string(name->get_string());
  }
  answer["has_more"] = full;
  if (needle) answer["next_from_needle"] = *needle;
}

namespace detail {

namespace {

constexpr std::string_view kFromNeedleDescription = "Pagination needle from previous response. Max 300 records per page.";
constexpr std::string_view kPreviewDescription =
    "If true, returns just the domain names without additional information.";
constexpr std::string_view kExtraCostChecks = "If true, performs wildcard and domain activeness checks. Extra cost.";

}  // namespace

// What differs between the three tools.
struct ReverseIpKind {
  static constexpr std::string_view kName = "reverse_ip";
  static constexpr std::string_view kTitle = "Reverse IP";
  static constexpr std::string_view kDescription =
      "Find every domain currently pointing at a given IP address, with first-/last-seen dates per domain. Use this "
      "when investigating shared hosting, malicious infrastructure pivots, or to enumerate co-tenants of a flagged "
      "IP. Do NOT use this to resolve a domain's IP (use `dns_lookup`) or to search DNS records by pattern (use "
      "`reverse_dns`).";
  static constexpr std::string_view kSubject = "ipv4_address";
  static constexpr std::string_view kSubjectDescription = "IPv4 address to search.";
  static constexpr std::string_view kChecksDescription =
      "If true, performs additional DNS checks (wildcard, domain activeness). Slower but more detailed.";
  static constexpr auto kOperation = &upstream::WhoisClient::GetReverseIPDetails;
  static constexpr std::string_view kFailure = "failed to get reverse IP details";
  static upstream::GetReverseIPDetailsParams params(std::string subject, std::string from, upstream::OptInt checks) {
    return {.IP = std::move(subject), .From = std::move(from), .IncludeAdditionalChecks = checks};
  }
};

struct ReverseMxKind {
  static constexpr std::string_view kName = "reverse_mx";
  static constexpr std::string_view kTitle = "Reverse MX";
  static constexpr std::string_view kDescription =
      "Find every domain that uses a specific MX server, with first-/last-seen dates. Use this when sweeping for "
      "domains that share a phishing-friendly mail provider, or to map an organisation's mail-handling fleet. Do NOT "
      "use this for nameservers (use `reverse_ns`) or for hosting IPs (use `reverse_ip`).";
  static constexpr std::string_view kSubject = "mx_hostname";
  static constexpr std::string_view kSubjectDescription = "MX hostname to search.";
  static constexpr std::string_view kChecksDescription = kExtraCostChecks;
  static constexpr auto kOperation = &upstream::WhoisClient::GetReverseMXDetails;
  static constexpr std::string_view kFailure = "failed to get reverse MX details";
  static upstream::GetReverseMXDetailsParams params(std::string subject, std::string from, upstream::OptInt checks) {
    return {.MX = std::move(subject), .From = std::move(from), .IncludeAdditionalChecks = checks};
  }
};

struct ReverseNsKind {
  static constexpr std::string_view kName = "reverse_ns";
  static constexpr std::string_view kTitle = "Reverse NS";
  static constexpr std::string_view kDescription =
      "Find every domain delegated to a specific authoritative nameserver, with first-/last-seen dates. Use this when "
      "an attacker uses a private NS infrastructure and you want to enumerate the rest of their fleet. Do NOT use "
      "this for MX servers (use `reverse_mx`) or hosting IPs (use `reverse_ip`).";
  static constexpr std::string_view kSubject = "ns_hostname";
  static constexpr std::string_view kSubjectDescription = "NS nameserver hostname to search.";
  static constexpr std::string_view kChecksDescription = kExtraCostChecks;
  static constexpr auto kOperation = &upstream::WhoisClient::GetReverseNSDetails;
  static constexpr std::string_view kFailure = "failed to get reverse NS details";
  static upstream::GetReverseNSDetailsParams params(std::string subject, std::string from, upstream::OptInt checks) {
    return {.NSHostname = std::move(subject), .FromNeedle = std::move(from), .IncludeAdditionalChecks = checks};
  }
};

struct ReverseLookupArgs {
  std::string subject;  // the address or host name searched for
  std::optional<std::string> fromNeedle;
  std::optional<bool> includeAdditionalChecks;
  std::optional<bool> preview;
};

template <class Kind>
struct ReverseLookupSpec {
  using Args = ReverseLookupArgs;
  static constexpr auto kArgs = utils::argTable(utils::arg(Kind::kSubject, &Args::subject),
                                                utils::arg("from_needle", &Args::fromNeedle),
                                                utils::arg("include_additional_checks", &Args::includeAdditionalChecks),
                                                utils::arg("preview", &Args::preview));
  static constexpr ParamText kParams[] = {
      {.name = Kind::kSubject, .type = "string", .description = Kind::kSubjectDescription, .required = true},
      {.name = "from_needle", .type = "string", .description = kFromNeedleDescription},
      {.name = "include_additional_checks", .type = "boolean", .description = Kind::kChecksDescription},
      {.name = "preview", .type = "boolean", .description = kPreviewDescription, .defaultValue = false},
  };
  static constexpr ToolText kText{
      .name = Kind::kName, .title = Kind::kTitle, .description = Kind::kDescription, .params = kParams};
  static constexpr auto kOperation = Kind::kOperation;
  static constexpr std::string_view kFailure = Kind::kFailure;

  // Only presence is checked; the address or host format is the upstream's.
  static core::Error check(Args& a) { return requireText(Kind::kSubject, a.subject); }

  static auto toParams(const Args& a) {
    return Kind::params(a.subject, a.fromNeedle.value_or(""), flag(a.includeAdditionalChecks));
  }

  static json::value shape(json::object&& answer, const Args& a) {
    if (a.preview.value_or(false)) removePreviewDetails(answer);
    addPageContinuation(answer);
    return json::value(std::move(answer));
  }
};

}  // namespace detail

template class LookupTool<detail::ReverseLookupSpec<detail::ReverseIpKind>>;
template class LookupTool<detail::ReverseLookupSpec<detail::ReverseMxKind>>;
template class LookupTool<detail::ReverseLookupSpec<detail::ReverseNsKind>>;

}  // namespace velloran::tools
