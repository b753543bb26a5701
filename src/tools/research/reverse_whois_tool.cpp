/*
 * Implements the free-text WHOIS search, whose included and excluded terms come as two
 * comma-separated texts. check tests the two lists and then the shared options; toParams combines
 * the lists through basicSearchTerms and adds the options to the same request. The option tables,
 * checks and request members come from the shared reverse WHOIS helpers, so a change to those also
 * reaches the advanced search.
 */
#include "tools/research/reverse_whois_tool.hpp"

#include <optional>
#include <string>
#include <tuple>

#include "tools/lookup/lookup_tool_impl.hpp"
#include "tools/research/reverse_whois_search.hpp"
#include "tools/research/search_terms.hpp"

namespace velloran::tools {

namespace detail {

namespace {

// At most this many terms may be included, and as many excluded.
constexpr long long kReverseWhoisMaxTerms = 4;

struct ReverseWhoisArgs : research::SearchOptions {
  std::string included;
  // Optional, unlike the included list, because a search may exclude nothing.
  std::optional<std::string> excluded;
};

}  // namespace

struct ReverseWhoisSpec {
  using Args = ReverseWhoisArgs;
  // The "Max 4 items" texts are plain literals and have to change together with
  // kReverseWhoisMaxTerms.
  static constexpr auto kArgs = std::tuple_cat(
      args::argTable(
          args::arg("included_search_terms", &Args::included,
                    args::String{.description = "Comma-separated search terms to include (combined with AND logic). "
                                                "Max 4 items. Case insensitive.",
                                 .required = true}),
          args::arg("excluded_search_terms", &Args::excluded,
                    args::String{.description = "Comma-separated search terms to exclude. Max 4 items. Case "
                                                "insensitive."})),
      research::kSearchOptionArgs, research::kSearchAfterArgs);
  static constexpr ToolText kText{
      .name = "reverse_whois",
      .title = "Reverse Whois",
      .description =
          "Find every domain whose WHOIS record contains a given free-text search term (registrant name, email, "
          "organisation, address, etc.). Wildcards (`*`) and partial matches supported; multiple terms combine "
          "with AND. Use this when pivoting from a known registrant identity to other domains they own. Do NOT use "
          "this when you need a field-targeted query (use `reverse_whois_advanced`) or when you only have the "
          "domain (use `whois` / `whois_history`).",
      .params = args::schemaOf<kArgs>,
  };
  static constexpr auto kOperation = &upstream::WhoisClient::GetReverseWhois;
  static constexpr std::string_view kFailure = "failed to get reverse whois details";

  static core::Error check(Args& a) {
    // Comes first so that an empty list is reported as missing before its items are counted.
    if (core::Error err = requireText("included_search_terms", a.included)) return err;
    if (auto err = args::ValidateCommaSeparatedMaxItems("included_search_terms", a.included, kReverseWhoisMaxTerms)) {
      return err;
    }
    // Counted separately from the included list: four included and four excluded terms are within
    // the limits, five on one side are not. An absent list is checked as an empty text.
    if (auto err = args::ValidateCommaSeparatedMaxItems("excluded_search_terms", a.excluded.value_or(""),
                                                        kReverseWhoisMaxTerms)) {
      return err;
    }
    return research::checkSearchOptions(a);
  }

  // toParams(): the term lists in "basicSearchTerms", then the options.
  static upstream::GetReverseWhoisParams toParams(const Args& a) {
    upstream::GetReverseWhoisParams p;
    // The optional itself is passed, not value_or(""), so basicSearchTerms can still tell an
    // absent list from an empty one.
    p.BasicSearchTerms = research::basicSearchTerms(a.included, a.excluded);
    research::applySearchOptions(a, p);
    return p;
  }
};

}  // namespace detail

// Provides the one instantiation that the header's extern template declaration promises to other
// sources.
template class LookupTool<detail::ReverseWhoisSpec>;

}  // namespace velloran::tools
