/*
 * Builds the three reverse lookup tools from one template: ReverseLookupSpec takes a table of
 * texts, an upstream call and two member pointers, and LookupTool turns the result into a tool.
 * The arguments land in ReverseLookupArgs, check refuses a missing subject, toParams fills the
 * upstream's parameter record, and shape edits the JSON answer in place through the two free
 * functions. Neither of those keeps state between calls, so paging rests on the needle the caller
 * sends back.
 */
#include "tools/research/reverse_lookup_tools.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "core/keyremove.hpp"
#include "tools/lookup/lookup_tool_impl.hpp"

namespace velloran::tools {

namespace json = boost::json;

void removePreviewDetails(json::object& answer) {
  core::keyremove::InPlace(&answer, {"first_seen", "last_visit", "active", "wildcard"});
}

void addPageContinuation(json::object& answer) {
  const json::array* result = nullptr;
  if (const json::value* r = answer.if_contains("result")) result = r->if_array();
  if (!result) return;
  std::size_t rows = 0;
  const json::object* last = nullptr;
  for (const json::value& v : *result) {
    if (const json::object* row = v.if_object()) {
      // Elements that are not objects do not count: 300 elements with one null among them give 299
      // rows, and has_more is false.
      ++rows;
      last = row;
    }
  }
  // A result set of exactly 300 rows also reads as full, so the page after it may be empty. When
  // full is true, last has been set, since the limit is above zero; that is why it is dereferenced
  // below without a test.
  const bool full = rows >= kReversePageRows;
  std::optional<std::string> needle;
  if (full) {
    const json::value* name = last->if_contains("name");
    // Copied into a string before answer is written to: inserting a member can reallocate the
    // object's storage and leave result dangling.
    if (name && name->is_string() && !name->get_string().empty()) needle = std::string(name->get_string());
  }
  answer["has_more"] = full;
  // A full page whose last row has no usable name says has_more true but carries no needle.
  if (needle) answer["next_from_needle"] = *needle;
}

namespace detail {

namespace {

constexpr std::string_view kFromNeedleDescription = "Pagination needle from previous response. Max 300 records per page.";
constexpr std::string_view kPreviewDescription =
    "If true, returns just the domain names without additional information.";
constexpr std::string_view kExtraCostChecks = "If true, performs wildcard and domain activeness checks. Extra cost.";

}  // namespace

// What the clients see differ between the three tools.
struct ReverseText {
  // The tables below fill these by position and all seven have the same type, so two swapped texts
  // would still build. subject is the argument's JSON name, used both in the schema and in the
  // error for a missing value.
  std::string_view name, title, description, subject, subjectDescription, checksDescription, failure;
};

inline constexpr ReverseText kReverseIp{
    "reverse_ip", "Reverse IP",
    "Find every domain currently pointing at a given IP address, with first-/last-seen dates per domain. Use this "
    "when investigating shared hosting, malicious infrastructure pivots, or to enumerate co-tenants of a flagged IP. "
    "Do NOT use this to resolve a domain's IP (use `dns_lookup`) or to search DNS records by pattern (use "
    "`reverse_dns`).",
    "ipv4_address", "IPv4 address to search.",
    "If true, performs additional DNS checks (wildcard, domain activeness). Slower but more detailed.",
    "failed to get reverse IP details"};
inline constexpr ReverseText kReverseMx{
    "reverse_mx", "Reverse MX",
    "Find every domain that uses a specific MX server, with first-/last-seen dates. Use this when sweeping for "
    "domains that share a phishing-friendly mail provider, or to map an organisation's mail-handling fleet. Do NOT "
    "use this for nameservers (use `reverse_ns`) or for hosting IPs (use `reverse_ip`).",
    "mx_hostname", "MX hostname to search.", kExtraCostChecks, "failed to get reverse MX details"};
inline constexpr ReverseText kReverseNs{
    "reverse_ns", "Reverse NS",
    "Find every domain delegated to a specific authoritative nameserver, with first-/last-seen dates. Use this when "
    "an attacker uses a private NS infrastructure and you want to enumerate the rest of their fleet. Do NOT use this "
    "for MX servers (use `reverse_mx`) or hosting IPs (use `reverse_ip`).",
    "ns_hostname", "NS nameserver hostname to search.", kExtraCostChecks, "failed to get reverse NS details"};

struct ReverseLookupArgs {
  std::string subject;  // the address or host name searched for
  std::optional<std::string> fromNeedle;
  std::optional<bool> includeAdditionalChecks;
  // Not sent upstream: shape trims the answer afterwards, so the request is the same with or
  // without it.
  std::optional<bool> preview;
};

// ReverseLookupSpec: the one body; `Text` is what clients read, `Operation`
// the upstream call, and `Subject` and `From` the members of its parameter
// record that take the searched name and the needle.
template <const ReverseText& Text, auto Operation, auto Subject, auto From>
struct ReverseLookupSpec {
  using Args = ReverseLookupArgs;
  static constexpr auto kArgs = args::argTable(
      args::arg(Text.subject, &Args::subject, args::String{.description = Text.subjectDescription, .required = true}),
      args::arg("from_needle", &Args::fromNeedle, args::String{.description = kFromNeedleDescription}),
      args::arg("include_additional_checks", &Args::includeAdditionalChecks,
                args::Boolean{.description = Text.checksDescription}),
      args::arg("preview", &Args::preview, args::Boolean{.description = kPreviewDescription, .defaultValue = false}));
  // The schema is generated from kArgs, so a change to an argument's name or description there
  // reaches the clients without a second edit.
  static constexpr ToolText kText{
      .name = Text.name, .title = Text.title, .description = Text.description, .params = args::schemaOf<kArgs>};
  static constexpr auto kOperation = Operation;
  static constexpr std::string_view kFailure = Text.failure;

  // Only presence is checked; the address or host format is the upstream's.
  static core::Error check(Args& a) { return requireText(Text.subject, a.subject); }

  // Params is deduced from the member pointer: &GetReverseNSDetailsParams::NSHostname makes it
  // GetReverseNSDetailsParams. From has to point into the same record, or the assignment through
  // it does not compile.
  template <class Params, class Member>
  static Params paramsOf(Member Params::*, const Args& a) {
    Params p;
    p.*Subject = a.subject;
    // An absent needle and an empty one make the same request, the one for the first page.
    p.*From = a.fromNeedle.value_or("");
    // Named directly, so the parameter record of every lookup needs a member of this name; the
    // subject and needle members may differ, as From and FromNeedle do.
    p.IncludeAdditionalChecks = flag(a.includeAdditionalChecks);
    return p;
  }
  static auto toParams(const Args& a) { return paramsOf(Subject, a); }

  static json::value shape(json::object&& answer, const Args& a) {
    // The trimming leaves "name" in place, so a preview page still yields its needle.
    if (a.preview.value_or(false)) removePreviewDetails(answer);
    addPageContinuation(answer);
    return json::value(std::move(answer));
  }
};

using upstream::GetReverseIPDetailsParams;
using upstream::GetReverseMXDetailsParams;
using upstream::GetReverseNSDetailsParams;
using upstream::WhoisClient;

// Derived structs rather than aliases, because the header forward-declares these names as structs
// and an alias could not complete them.
struct ReverseIpSpec : ReverseLookupSpec<kReverseIp, &WhoisClient::GetReverseIPDetails, &GetReverseIPDetailsParams::IP,
                                         &GetReverseIPDetailsParams::From> {};
struct ReverseMxSpec : ReverseLookupSpec<kReverseMx, &WhoisClient::GetReverseMXDetails, &GetReverseMXDetailsParams::MX,
                                         &GetReverseMXDetailsParams::From> {};
struct ReverseNsSpec : ReverseLookupSpec<kReverseNs, &WhoisClient::GetReverseNSDetails,
                                         &GetReverseNSDetailsParams::NSHostname, &GetReverseNSDetailsParams::FromNeedle> {};

}  // namespace detail

// The header's extern template declarations stop other sources from instantiating these classes
// implicitly, so their member code comes from here. A new lookup needs a line in both places, or
// its users fail to link.
template class LookupTool<detail::ReverseIpSpec>;
template class LookupTool<detail::ReverseMxSpec>;
template class LookupTool<detail::ReverseNsSpec>;

}  // namespace velloran::tools
