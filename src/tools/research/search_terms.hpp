// File: tools/research/search_terms.hpp
//
// basicSearchTerms(): the include and exclude lists of a search given as two
// comma-separated texts, as reverse_whois and registrant_alert send them in
// "basicSearchTerms": each piece trimmed, empty pieces kept, an absent or
// empty text no list (which leaves its member out).
//
//   basicSearchTerms("acme, inc", std::nullopt);  // include [acme inc], no exclude
#pragma once

#include <optional>
#include <string>

#include "args/validation.hpp"
#include "upstream/params.hpp"

namespace velloran::tools::research {

inline upstream::SearchTerms basicSearchTerms(const std::string& included, const std::optional<std::string>& excluded) {
  return upstream::SearchTerms{.Include = args::CommaSeparatedStringToSlice(included),
                               .Exclude = args::CommaSeparatedStringToSlice(excluded.value_or(""))};
}

}  // namespace velloran::tools::research
