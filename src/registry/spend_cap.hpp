// File: registry/spend_cap.hpp
//
// Credit estimates and the spend cap. Before a call runs, the most it could
// cost is estimated from a fixed price table and its arguments; a call
// estimated at over kSpendCap credits runs only with `confirm: true`, which
// the model adds once the user agreed. The same table decides which tools
// advertise the `confirm` argument.
//
//   auto e = estimateCredits("bulk_dns_lookup", args);  // 150 domains: 150 credits
//   if (e && e->credits > kSpendCap && !confirmed(args)) return spendCapRefusalText(...);
#pragma once

#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velloran::registry {

inline constexpr long long kSpendCap = 100;

enum class CreditUnit { PerCall = 0, PerItem = 1, ByChoice = 2 };

struct CreditFigure {
  long long credits = 0;
  std::string_view basis{};  // shown in a refusal; may be empty
};

// CreditCost: one row of the price table. `source`, `quote` and `note` tell
// where a figure comes from; they document the table and drive nothing.
struct CreditCost {
  std::string_view tool{};  // definition name
  CreditUnit unit = CreditUnit::PerCall;
  long long credits = 0;  // per call, or per item
  std::string_view items{};  // per item: the list argument counted
  long long maxItems = 0;
  bool distinct = false;
  std::vector<std::pair<std::string_view, CreditFigure>> figures{};  // by choice
  std::optional<std::string> (*pick)(const boost::json::object& args) = nullptr;
  std::string_view note{};
  bool unconfirmed = false;  // the maker does not publish this figure
};

// creditCostFor(): the row of a tool, or nullptr.
const CreditCost* creditCostFor(std::string_view tool);

// worstCase(): the most one call of the row can cost.
long long worstCase(const CreditCost& row);

struct Estimate {
  long long credits = 0;
  long long items = 0;  // per item: the counted entries
  const CreditCost* row = nullptr;
  const CreditFigure* figure = nullptr;  // by choice: the chosen figure, if any
};

// estimateCredits(): the estimate for a call of `tool` with `args`, or
// nothing when the tool has no row (the call runs).
std::optional<Estimate> estimateCredits(std::string_view tool, const boost::json::object& args);

// confirmed(): the argument "confirm" is the JSON value true.
bool confirmed(const boost::json::object& args);

// spendCapRefusalText(): the text of the refusal for an estimate above the cap.
std::string spendCapRefusalText(const Estimate& e);

// declareConfirm(): adds the optional boolean property "confirm" to the input
// schema of a tool whose worst case is above the cap. Returns whether it did.
bool declareConfirm(std::string_view tool, boost::json::object& inputSchema);

// brandAlertChoice(): "preview", "purchase" or "purchase with typos" from a
// brand_alert call's arguments, read by the tool's own request parser;
// nothing when the tool would refuse them.
std::optional<std::string> brandAlertChoice(const boost::json::object& args);

}  // namespace velloran::registry
