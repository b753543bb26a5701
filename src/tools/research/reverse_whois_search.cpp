/*
 * Checks the options common to both reverse WHOIS searches and returns the first error found,
 * running the dates through one table of argument names and member pointers.
 */
#include "tools/research/reverse_whois_search.hpp"

#include "args/validation.hpp"

namespace velloran::tools::research {

core::Error checkSearchOptions(const SearchOptions& o) {
  if (o.searchType) {
    if (core::Error err = args::ValidateEnum("search_type", *o.searchType, kSearchTypes)) return err;
  }
  using Date = std::optional<std::string> SearchOptions::*;
  // The names are the callers' argument names, so an error points at the right one. Absent dates
  // are passed on as nullopt.
  constexpr std::pair<std::string_view, Date> kDates[] = {
      {"created_date_from", &SearchOptions::createdDateFrom}, {"created_date_to", &SearchOptions::createdDateTo},
      {"updated_date_from", &SearchOptions::updatedDateFrom}, {"updated_date_to", &SearchOptions::updatedDateTo},
      {"expired_date_from", &SearchOptions::expiredDateFrom}, {"expired_date_to", &SearchOptions::expiredDateTo},
  };
  for (const auto& [name, member] : kDates) {
    if (core::Error err = args::ValidateDateFormat(name, o.*member)) return err;
  }
  // An empty Error means success and tests false.
  return {};
}

}  // namespace velloran::tools::research
