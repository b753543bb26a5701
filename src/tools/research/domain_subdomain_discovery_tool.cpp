/*
 * Searches the upstream's name index one page at a time and keeps no paging state between calls.
 * The caller's next_page_token becomes the request's SearchAfter in toParams(), and shape() later
 * compares that same token with the cursor in the answer, so the two must read it alike.
 * validate() looks at the raw JSON as well as the bound arguments. annotatePageState() then
 * replaces the upstream's cursor field with the two fields that the tool description tells clients
 * to follow.
 */
#include "tools/research/domain_subdomain_discovery_tool.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "args/errors.hpp"
#include "pagination/page_token.hpp"
#include "tools/lookup/lookup_tool_impl.hpp"
#include "tools/research/paging.hpp"

namespace velloran::tools {

namespace json = boost::json;

// Traced for a request made with cursor "k1" and an answer holding a list: a next cursor "k2"
// gives truncated true and token "k2"; "k1" again gives truncated true and no token; "" gives
// truncated false; a missing or null cursor gives truncated true and no token.
void annotatePageState(json::object& answer, std::string_view requestCursor) {
  const json::value* list = answer.if_contains("domainsList");
  const bool hasList = list && list->is_array();
  // Stays unset for a missing or non-text cursor, which is kept apart from an empty one: only the
  // empty text can mark the answer complete.
  std::optional<std::string> next;
  if (const json::value* n = answer.if_contains("nextPageSearchAfter"); n && n->is_string()) {
    next = std::string(n->get_string());
  }
  // Erased whatever its type, so the upstream's field name does not reach the client. The text was
  // copied above because erasing invalidates the pointer into the object.
  answer.erase("nextPageSearchAfter");
  if (next && !next->empty()) {
    answer["truncated_at_upstream_cap"] = true;
    // A cursor equal to the one just sent would fetch the same page again, so the token is
    // withheld and a client following tokens stops instead of looping. The answer still counts as
    // truncated.
    if (*next != requestCursor && hasList) answer["next_page_token"] = *next;
    return;
  }
  // An empty cursor beside a list is a complete answer; anything else may not be.
  answer["truncated_at_upstream_cap"] = !(next && hasList);
}

namespace detail {

namespace {

constexpr std::array<std::string_view, 4> kAliases{"search_after", "searchAfter", "page_token", "cursor"};
// Applies to each of the four lists separately, so one call may carry up to 16 terms. The argument
// descriptions state the same 4 as text.
constexpr std::int64_t kDiscoveryMaxTerms = 4;

struct DiscoveryArgs {
  std::string domainTerms;
  std::string domainTermsExclude;
  std::string subdomainTerms;
  std::string subdomainTermsExclude;
  std::optional<std::string> since;
  std::optional<std::string> nextPageToken;
};

// Hands an empty error back unchanged, so that success is not wrapped as a failed validation.
core::Error invalidDiscoveryArgs(core::Error err) {
  return err ? core::Wrap("validation failed", std::move(err)) : err;
}

// Pairs an include list with its exclude list; toParams() calls it once for domains and once for
// subdomains.
upstream::DomainSubdomainFilter filter(std::string_view include, std::string_view exclude) {
  return {.Include = args::CommaSeparatedStringToSlice(include),
          .Exclude = args::CommaSeparatedStringToSlice(exclude)};
}

}  // namespace

struct DomainSubdomainDiscoverySpec {
  using Args = DiscoveryArgs;
  static constexpr auto kArgs = args::argTable(
      args::arg("domain_search_terms", &Args::domainTerms,
                args::String{.description = "Comma-separated domain search terms (combined with AND logic). Max 4 "
                                            "items. Case insensitive. Must use wildcards for partial matches "
                                            "otherwise the search will be exact."}),
      args::arg("domain_search_terms_exclude", &Args::domainTermsExclude,
                args::String{.description = "Comma-separated domain search terms to exclude. Max 4 items. Case "
                                            "insensitive."}),
      args::arg("subdomains_search_terms", &Args::subdomainTerms,
                args::String{.description = "Comma-separated subdomain search terms (combined with AND logic). Max 4 "
                                            "items. Case insensitive."}),
      args::arg("subdomains_search_terms_exclude", &Args::subdomainTermsExclude,
                args::String{.description = "Comma-separated subdomain search terms to exclude. Max 4 items. Case "
                                            "insensitive."}),
      args::arg("since", &Args::since,
                args::String{.description = "Search domains/subdomains discovered since this date. Format: "
                                            "YYYY-MM-DD."}),
      args::arg("next_page_token", &Args::nextPageToken,
                args::String{.description = "IMPORTANT: To fetch the next page, copy the \"next_page_token\" value "
                                            "from the previous response and pass it here, with every other "
                                            "parameter unchanged. Do not use \"search_after\" or any other "
                                            "parameter name - only \"next_page_token\" is accepted."}));
  // The description is the client's guide to paging: it names the fields annotatePageState()
  // writes and says to stop when truncation is reported without a token. Keep it in step with that
  // function.
  static constexpr ToolText kText{
      .name = "domain_and_subdomain_discovery",
      .title = "Domain and Subdomain Discovery",
      .description =
          "Search VelloranAPI's domain and subdomain index for names containing one or more search terms. Returns "
          "matching names whatever their age, not only recent registrations; pass `since` to narrow to names first "
          "seen after a date. Wildcards (`*`) supported; multiple terms combine with AND, so one call covers one "
          "apex-plus-term pair. Use this to sweep for typosquats and brand-impersonation hosts, including lookalikes "
          "on shared platforms that are subdomains carrying no registration of their own. Returns one page of at "
          "most 10000 names: while \"truncated_at_upstream_cap\" is true, call again with the response's "
          "\"next_page_token\"; if no token is present, stop and narrow the terms, as the result may be incomplete "
          "and cannot be continued. \"domainsCount\" is this page's size, NOT a total. Do NOT use this to enumerate "
          "the existing subdomain tree of a known domain (use `subdomain_lookup`) or for typosquat verification on "
          "an already-known domain (use `typosquatting`).",
      .params = args::schemaOf<kArgs>,
  };
  static constexpr auto kOperation = &upstream::WhoisClient::GetDomainSubdomainDiscovery;
  static constexpr std::string_view kFailure = "failed to get domain and subdomain discovery";

  // The guessed page-parameter names and a page token of the paged tools are
  // refused in their own words; the other checks read "validation failed: ...".
  static core::Error validate(Args& a, const json::value& raw) {
    // Needs the raw JSON, because DiscoveryArgs has no member for these names and so cannot show
    // that one was given.
    if (auto err = research::rejectPageAliases(raw, kAliases)) return err;
    // Points at the strings in `a` instead of copying them. The names must match those in kArgs,
    // since they are handed to the check for its error.
    const std::pair<std::string_view, const std::string*> lists[] = {
        {"domain_search_terms", &a.domainTerms},
        {"domain_search_terms_exclude", &a.domainTermsExclude},
        {"subdomains_search_terms", &a.subdomainTerms},
        {"subdomains_search_terms_exclude", &a.subdomainTermsExclude},
    };
    // Stops at the first list that fails, so the order above decides which error the caller sees
    // when several are too long.
    for (const auto& [name, value] : lists) {
      if (auto err = args::ValidateCommaSeparatedMaxItems(name, *value, kDiscoveryMaxTerms)) {
        return invalidDiscoveryArgs(std::move(err));
      }
    }
    if (auto err = args::ValidateDateFormat("since", a.since)) return invalidDiscoveryArgs(std::move(err));
    // A signed page token is one of ours, whatever its scope: never an upstream cursor.
    if (a.nextPageToken && !a.nextPageToken->empty() && pagination::verifyToken(*a.nextPageToken)) {
      // Only whether the token verifies is looked at, so the message names both possible issuers.
      return args::refusal(
          "invalid next_page_token: that token was issued by a different tool (subdomain_lookup or whois_history); "
          "use the \"next_page_token\" from this tool's own response");
    }
    return {};
  }

  // Both filter objects always go, possibly empty.
  static upstream::GetDomainSubdomainDiscoveryParams toParams(const Args& a) {
    // An absent date or token becomes an empty string, so a first page is requested with an empty
    // SearchAfter.
    return {.Domains = filter(a.domainTerms, a.domainTermsExclude),
            .Subdomains = filter(a.subdomainTerms, a.subdomainTermsExclude),
            .SinceDate = a.since.value_or(""),
            .SearchAfter = a.nextPageToken.value_or("")};
  }

  static json::value shape(json::object&& answer, const Args& a) {
    // On a first page the request cursor is "", which cannot equal a non-empty next cursor, so the
    // repeat test in annotatePageState() has no effect there.
    annotatePageState(answer, a.nextPageToken.value_or(""));
    return json::value(std::move(answer));
  }
};

}  // namespace detail

// Emits the code the header declares extern; it has to follow the complete spec.
template class LookupTool<detail::DomainSubdomainDiscoverySpec>;

}  // namespace velloran::tools
