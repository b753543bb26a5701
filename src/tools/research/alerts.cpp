/*
 * Checks the arguments of both alert tools, stopping at the first fault, so the order of the tests
 * decides which error is reported.
 */
#include "tools/research/alerts.hpp"

#include "args/validation.hpp"

namespace velloran::tools::research {

namespace {
constexpr long long kMaxTerms = 4;
}

core::Error checkAlert(const AlertArgs& a) {
  if (a.included.empty()) return args::NewRequiredError("included_search_terms");
  if (a.mode.empty()) return args::NewRequiredError("mode");
  if (auto err = args::ValidateEnum("mode", a.mode, kAlertModes)) return err;
  // Four terms such as "a,b,c,d" pass; a fifth is refused.
  if (auto err = args::ValidateCommaSeparatedMaxItems("included_search_terms", a.included, kMaxTerms)) return err;
  if (auto err = args::ValidateCommaSeparatedMaxItems("excluded_search_terms", a.excluded.value_or(""), kMaxTerms)) {
    return err;
  }
  return args::ValidateDateFormat("date", a.date);
}

}  // namespace velloran::tools::research
