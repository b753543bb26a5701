/*
 * Searches DNS records by a list of field and term patterns. The arguments are bound in two
 * levels, ReverseDnsArgs for the call and TermInput for each entry of its terms array, and each
 * level has its own argument table. validate() checks them in a fixed order and stops at the first
 * error, toParams() copies them into the upstream's types, and shape() trims the answer when a
 * preview was asked for.
 */
#include "tools/research/reverse_dns_tool.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/lookup/lookup_tool_impl.hpp"
#include "tools/research/reverse_lookup_tools.hpp"

namespace velloran::tools {

namespace detail {

namespace {

namespace json = boost::json;

// Lists the lower-case and upper-case spellings, and serves both the schema and validate(). The
// record type is passed on as the caller wrote it.
constexpr std::array<std::string_view, 6> kReverseDnsRecordTypes{"soa", "txt", "cname", "SOA", "TXT", "CNAME"};
constexpr std::array<std::string_view, 2> kFields{"domain", "value"};

constexpr std::string_view kTermsDescription =
    "Search terms array defining what to search for in DNS records (combined with AND logic). Must use wildcards for "
    "partial matches otherwise the search will be exact.";

// One entry of the terms array. It carries its own kArgs, so a new member needs a row there and a
// place in toParams().
struct TermInput {
  std::string field;
  std::string term;
  // Kept optional through to the upstream term, so a flag left unset here is passed on as unset,
  // not as false.
  std::optional<bool> exclude;
  static constexpr auto kArgs = args::argTable(
      args::arg("field", &TermInput::field,
                args::String{.description = "Field to search: \"domain\" or \"value\".",
                             .required = true,
                             .enumValues = kFields}),
      args::arg("term", &TermInput::term,
                args::String{.description = "Search keyword. Supports wildcards.", .required = true}),
      args::arg("exclude", &TermInput::exclude,
                args::Boolean{.description = "If true, excludes matching records from results.",
                              .defaultValue = false}));
};

struct ReverseDnsArgs {
  std::string recordType;
  std::vector<TermInput> terms;
  std::optional<std::int64_t> limit;
  std::optional<bool> includeAdditionalChecks;
  std::optional<bool> preview;
};

// Lets an empty error through unchanged, which validate() relies on when it wraps the result of
// the limit check directly.
core::Error invalid(core::Error err) { return err ? core::Wrap("validation failed", std::move(err)) : err; }

// Names the entry by its zero-based position, so a bad field in the second entry is reported
// against "terms[1].field".
core::Error checkTerm(const TermInput& t, std::size_t i) {
  const std::string item = "terms[" + std::to_string(i) + "]";
  // The field is checked before the term, so an entry with both wrong reports the field.
  if (auto err = args::ValidateEnum(item + ".field", t.field, kFields)) return err;
  return requireText(item + ".term", t.term);
}

}  // namespace

struct ReverseDnsSpec {
  using Args = ReverseDnsArgs;
  static constexpr auto kArgs = args::argTable(
      args::arg("record_type", &Args::recordType,
                args::String{.description = "DNS record type: \"soa\", \"txt\", or \"cname\".",
                             .required = true,
                             .enumValues = kReverseDnsRecordTypes}),
      args::arg("terms", &Args::terms, args::Array{.description = kTermsDescription, .required = true, .minItems = 1}),
      args::arg("limit", &Args::limit,
                args::Number{.description = "Maximum records to return. Recommended to start with 10 and increase if "
                                            "needed. Max: 1000.",
                             .defaultValue = 10,
                             .minimum = 1,
                             .maximum = 1000}),
      args::arg("include_additional_checks", &Args::includeAdditionalChecks,
                args::Boolean{.description = "If true, performs wildcard and domain activeness checks. Extra cost.",
                              .defaultValue = false}),
      args::arg("preview", &Args::preview,
                args::Boolean{.description = "If true, returns just the domain names without additional information.",
                              .defaultValue = false}));
  // The \x escapes are the UTF-8 bytes of a dash, independent of the source encoding. A hex escape
  // takes in every hex digit that follows it, so the space after the last one must stay.
  static constexpr ToolText kText{
      .name = "reverse_dns",
      .title = "Reverse DNS",
      .description =
          "Search across DNS records by pattern and return matching domains plus the record values. Multiple search "
          "terms combine with AND \xE2\x80\x94 use separate calls for OR. Wildcards (`*`) are required for partial "
          "matches; otherwise the search is exact. Use this when sweeping the zone for SPF strings, TXT verification "
          "tokens, or arbitrary RDATA patterns. Do NOT use this when you already know the domain (use `dns_lookup`) "
          "or when the input is an IP (use `reverse_ip`).",
      .params = args::schemaOf<kArgs>,
  };
  static constexpr auto kOperation = &upstream::WhoisClient::GetReverseDNSDetails;
  static constexpr std::string_view kFailure = "failed to get reverse DNS details";

  // An empty term list is refused in its own words, without the prefix.
  static core::Error validate(Args& a, const json::value&) {
    if (auto err = args::ValidateEnum("record_type", a.recordType, kReverseDnsRecordTypes)) {
      return invalid(std::move(err));
    }
    // Repeats the schema's minItems of 1 as a check of its own; without it the loop below would
    // accept an empty list, having nothing to test.
    if (a.terms.empty()) return args::NewArrayEmptyError("terms");
    for (std::size_t i = 0; i < a.terms.size(); ++i) {
      if (auto err = checkTerm(a.terms[i], i)) return invalid(std::move(err));
    }
    // A limit within the range yields an empty error, which invalid() returns as success. A limit
    // still absent here is accepted, and toParams() passes it on as absent.
    if (a.limit) return invalid(args::ValidateIntRange("limit", *a.limit, 1, 1000));
    return {};
  }

  // The preview flag is not part of the request: it affects only what shape() does with the
  // answer, so a preview asks the upstream for the same data as a full call.
  static upstream::GetReverseDNSDetailsParams toParams(const Args& a) {
    std::vector<upstream::GetReverseDNSDetailsTerms> terms;
    // Sized once, since the number of upstream terms equals the number of entries given.
    terms.reserve(a.terms.size());
    for (const TermInput& t : a.terms) terms.push_back({.Field = t.field, .Term = t.term, .Exclude = t.exclude});
    return {.RecordType = a.recordType,
            .Terms = std::move(terms),
            .Limit = a.limit,
            .IncludeAdditionalChecks = flag(a.includeAdditionalChecks)};
  }

  static json::value shape(json::object&& answer, const Args& a) {
    // An absent preview counts as false and leaves the answer whole. The trimming works on the
    // object in place, so it must come before the move below.
    if (a.preview.value_or(false)) removePreviewDetails(answer);
    return json::value(std::move(answer));
  }
};

}  // namespace detail

// Backs the header's extern declaration with the actual code, and must stay after the complete
// spec.
template class LookupTool<detail::ReverseDnsSpec>;

}  // namespace velloran::tools
