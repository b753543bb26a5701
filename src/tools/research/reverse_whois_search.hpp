// File: tools/research/reverse_whois_search.hpp
//
// What the two reverse WHOIS searches share, included by their .cpp files
// only: `reverse_whois` (free-text terms) and `reverse_whois_advanced`
// (field-targeted terms) differ in how the terms are given; the options
// around them, their checks and their upstream members are the same:
//
// | option              | reverse_whois | reverse_whois_advanced |
// |---------------------|---------------|------------------------|
// | terms               | two lists     | search_terms objects   |
// | expired date range  | no            | yes                    |
// | everything below    | yes           | yes                    |
//
// The default is a count-only search ("preview"), which the upstream does
// not charge; count_only false buys the domain list ("purchase", 1 credit).
// Paging is the upstream's: an answer's "nextPageSearchAfter" comes back as
// search_after.
//
//   struct ReverseWhoisArgs : research::SearchOptions { std::string included; ... };
//   kArgs = std::tuple_cat(args::argTable(...own terms...), research::kSearchOptionArgs, research::kSearchAfterArgs);
//   if (auto err = research::checkSearchOptions(a)) return err;
//   research::applySearchOptions(a, params);  // GetReverseWhois(Advanced)Params
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "args/bind.hpp"
#include "core/error.hpp"

namespace velloran::tools::research {

// SearchOptions: the arguments both searches share. The expired dates are
// bound by reverse_whois_advanced only (kExpiryArgs); reverse_whois leaves
// them absent.
struct SearchOptions {
  std::optional<std::string> searchType;
  std::optional<bool> countOnly, punycode, includeAuditDates;
  std::optional<std::string> createdDateFrom, createdDateTo, updatedDateFrom, updatedDateTo;
  std::optional<std::string> expiredDateFrom, expiredDateTo;
  std::optional<std::string> searchAfter;
};

inline constexpr std::array<std::string_view, 2> kSearchTypes{"current", "historic"};

// The tables of the shared options, in the order both tools list them: the
// search type, the flags and the created/updated dates; then the expired
// dates (advanced only); then search_after, always last.
inline constexpr auto kSearchOptionArgs = args::argTable(
    args::arg("search_type", &SearchOptions::searchType,
              args::String{.description = "Search type: \"current\" or \"historic\". \"current\" searches current "
                                          "records, \"historic\" searches all records."}),
    args::arg("count_only", &SearchOptions::countOnly,
              args::Boolean{.description = "If true, returns only count (no credit usage). If false, returns domain "
                                           "list.",
                            .defaultValue = true}),
    args::arg("punycode", &SearchOptions::punycode,
              args::Boolean{.description = "If true, encodes domain names to Punycode."}),
    args::arg("include_audit_dates", &SearchOptions::includeAuditDates,
              args::Boolean{.description = "If true, includes domain list and last audit date.", .defaultValue = false}),
    args::arg("created_date_from", &SearchOptions::createdDateFrom,
              args::String{.description = "Search domains created after this date. Format: YYYY-MM-DD."}),
    args::arg("created_date_to", &SearchOptions::createdDateTo,
              args::String{.description = "Search domains created before this date. Format: YYYY-MM-DD."}),
    args::arg("updated_date_from", &SearchOptions::updatedDateFrom,
              args::String{.description = "Search domains updated after this date. Format: YYYY-MM-DD."}),
    args::arg("updated_date_to", &SearchOptions::updatedDateTo,
              args::String{.description = "Search domains updated before this date. Format: YYYY-MM-DD."}));
inline constexpr auto kExpiryArgs = args::argTable(
    args::arg("expired_date_from", &SearchOptions::expiredDateFrom,
              args::String{.description = "Search domains that expired after this date. Format: YYYY-MM-DD."}),
    args::arg("expired_date_to", &SearchOptions::expiredDateTo,
              args::String{.description = "Search domains that expired before this date. Format: YYYY-MM-DD."}));
inline constexpr auto kSearchAfterArgs = args::argTable(args::arg(
    "search_after", &SearchOptions::searchAfter,
    args::String{.description = "Pagination needle from previous page's \"nextPageSearchAfter\" value."}));

// checkSearchOptions(): search_type, when given, is current or historic in
// any letter case (an empty text is "required"); then each given date, in
// schema order, is a real YYYY-MM-DD date.
core::Error checkSearchOptions(const SearchOptions& o);

// applySearchOptions(): the shared members of the upstream request. The
// search type goes as written; "mode" is "preview" unless count_only is
// false; "includeAuditDates" is always sent (false when absent); the other
// members only when given.
template <class Params>
void applySearchOptions(const SearchOptions& o, Params& p) {
  p.SearchType = o.searchType.value_or("");
  p.Mode = o.countOnly.value_or(true) ? "preview" : "purchase";
  p.Punycode = o.punycode;
  p.IncludeAuditDates = o.includeAuditDates.value_or(false);
  p.CreatedDateFrom = o.createdDateFrom.value_or("");
  p.CreatedDateTo = o.createdDateTo.value_or("");
  p.UpdatedDateFrom = o.updatedDateFrom.value_or("");
  p.UpdatedDateTo = o.updatedDateTo.value_or("");
  if constexpr (requires { p.ExpiredDateFrom; }) {
    p.ExpiredDateFrom = o.expiredDateFrom.value_or("");
    p.ExpiredDateTo = o.expiredDateTo.value_or("");
  }
  p.SearchAfter = o.searchAfter.value_or("");
}

}  // namespace velloran::tools::research
