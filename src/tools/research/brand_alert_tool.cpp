/*
 * Builds the brand alert tool from the shared alert Spec, adding its texts, its client operation
 * and the conversion to upstream parameters. The same conversion also serves
 * ParseBrandAlertRequest, which yields the request without sending it.
 */
#include "tools/research/brand_alert_tool.hpp"

#include "tools/lookup/lookup_tool_impl.hpp"
#include "tools/research/alerts.hpp"

namespace velloran::tools {

namespace detail {

namespace {

// AlertSpec takes this object by reference as a template argument, so it must be a constant with
// static storage, not a local.
constexpr research::AlertText kBrandAlertText{
    .name = "brand_alert",
    .title = "Brand Alert",
    .description =
        "Find newly added, dropped, or updated domains whose names contain specified brand terms. Use this for "
        "typosquat detection, lookalike-domain detection, and brand-protection workflows. Do NOT use this for "
        "matching against WHOIS contact fields (use `registrant_alert`) or for general WHOIS-text matching (use "
        "`reverse_whois`). Set with_typos=true to automatically expand brand terms with common typo variants.",
    .includedDescription =
        "Comma-separated brand terms to include (AND logic). Max 4 items. Case insensitive. Wildcards * supported.",
    .withTyposDescription =
        "If true, includes typo variations of brand terms (transposed letters, homoglyphs, missing chars, etc.).",
};

}  // namespace

struct BrandAlertSpec : research::AlertSpec<kBrandAlertText> {
  static constexpr auto kOperation = &upstream::WhoisClient::GetBrandAlert;
  static constexpr std::string_view kFailure = "failed to get brand alert results";

  // toParams(): the included list is always sent, the excluded one only
  // when it has items.
  static upstream::GetBrandAlertParams toParams(const Args& a) {
    upstream::GetBrandAlertParams p;
    p.IncludeSearchTerms = args::CommaSeparatedStringToSlice(a.included);
    // An absent list is split as empty text, the same fallback that checkAlert uses.
    p.ExcludeSearchTerms = args::CommaSeparatedStringToSlice(a.excluded.value_or(""));
    research::applyAlertOptions(a, p);
    return p;
  }
};

}  // namespace detail

// Supplies the code that the header's extern template declaration promises to other source files.
template class LookupTool<detail::BrandAlertSpec>;

core::Result<upstream::GetBrandAlertParams> ParseBrandAlertRequest(const boost::json::value& arguments) {
  // Shares toParams with the tool, so a change to the conversion reaches both.
  auto args = parseArguments<detail::BrandAlertSpec>(arguments);
  if (!args) return args.error();
  return detail::BrandAlertSpec::toParams(*args);
}

}  // namespace velloran::tools
