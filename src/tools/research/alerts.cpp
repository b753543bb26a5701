#include "tools/research/alerts.hpp"

#include "utils/validation.hpp"

namespace velloran::tools::research {

namespace {
constexpr long long kMaxTerms = 4;
}

core::Error checkAlert(const AlertArgs& a) {
  if (a.included.empty()) return utils::NewRequiredError("included_search_terms");
  if (a.mode.empty()) return utils::NewRequiredError("mode");
  if (auto err = utils::ValidateEnum("mode", a.mode, kAlertModes)) return err;
  if (auto err = utils::ValidateCommaSeparatedMaxItems("included_search_terms", a.included, kMaxTerms)) return err;
  if (auto err = utils::ValidateCommaSeparatedMaxItems("excluded_search_terms", a.excluded.value_or(""), kMaxTerms)) {
    return err;
  }
  return utils::ValidateDateFormat("date", a.date);
}

}  // namespace velloran::tools::research
