/*
 * Supplies the registrant variant of the shared alert tools: its own text, upstream operation and
 * parameter type. The argument type comes from research::AlertSpec, so a change there reaches this
 * tool too, and toParams() adds only the way the terms are packed.
 */
#include "tools/research/registrant_alert_tool.hpp"

#include "tools/lookup/lookup_tool_impl.hpp"
#include "tools/research/alerts.hpp"
#include "tools/research/search_terms.hpp"

namespace velloran::tools {

namespace detail {

namespace {

// Serves as the template argument of AlertSpec below, so the wording is fixed at compile time.
constexpr research::AlertText kRegistrantAlertText{
    .name = "registrant_alert",
    .title = "Registrant Alert",
    .description =
        "Find newly added, dropped, or updated domains whose WHOIS records match search terms in registrant "
        "contact fields (email, name, organisation, etc.). Use this for brand-impersonation monitoring and "
        "threat-actor infrastructure tracking. Do NOT use this for general WHOIS-text matching (use "
        "`reverse_whois`) or for domain-name string matching.",
    .includedDescription =
        "Comma-separated terms to include (AND logic). Max 4 items. Case insensitive. Wildcards * supported.",
    .withTyposDescription = "If true, includes typo variations of search terms.",
};

}  // namespace

struct RegistrantAlertSpec : research::AlertSpec<kRegistrantAlertText> {
  static constexpr auto kOperation = &upstream::WhoisClient::GetRegistrantAlert;
  static constexpr std::string_view kFailure = "failed to get registrant alert results";

  // toParams(): the term lists inside "basicSearchTerms", as reverse_whois
  // sends them.
  static upstream::GetRegistrantAlertParams toParams(const Args& a) {
    upstream::GetRegistrantAlertParams p;
    p.BasicSearchTerms = research::basicSearchTerms(a.included, a.excluded);
    // Takes the arguments and the request being built; the two term lists are already placed by
    // the line above.
    research::applyAlertOptions(a, p);
    return p;
  }
};

}  // namespace detail

// The one instantiation behind the header's extern declaration; linking depends on it.
template class LookupTool<detail::RegistrantAlertSpec>;

}  // namespace velloran::tools
