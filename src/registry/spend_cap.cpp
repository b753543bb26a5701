/*
 * Estimates the credits a tool call may spend and words the refusal for one above kSpendCap. A
 * fixed table prices a tool per call, per list entry or by a choice read from the arguments.
 * estimateCredits finds the row and applies it to the actual arguments, while worstCase needs the
 * row alone and tells declareConfirm whether a tool should offer `confirm`. Nothing here stops a
 * call: the caller compares the estimate with the cap, asks confirmed() and sends the text.
 */
#include "registry/spend_cap.hpp"

#include <algorithm>
#include <set>

#include "core/no_destructor.hpp"
#include "core/strings.hpp"
#include "tools/research/brand_alert_tool.hpp"

namespace velloran::registry {

namespace {

// `unconfirmed` only marks the row; no calculation in this file reads it.
CreditCost perCall(std::string_view tool, long long credits, std::string_view note = {},
                   bool unconfirmed = false) {
  return CreditCost{.tool = tool, .unit = CreditUnit::PerCall, .credits = credits, .note = note,
                    .unconfirmed = unconfirmed};
}

// `items` must be the name of the tool's list argument, since itemCount finds the list by it.
// `distinct` is for tools that charge a repeated entry once.
CreditCost perItem(std::string_view tool, long long credits, std::string_view items, long long maxItems,
                   bool distinct, std::string_view note) {
  return CreditCost{.tool = tool, .unit = CreditUnit::PerItem, .credits = credits, .items = items,
                    .maxItems = maxItems, .distinct = distinct, .note = note};
}

// Built on the first call and kept unchanged from then on. creditCostFor and Estimate hand out
// pointers into it, so rows must not be added, moved or edited later. Where a tool's price depends
// on its mode, a per-call row holds the dearest one: whois stands at 5 although a plain lookup
// costs 1. The cap is exceeded only above 100, so threat_intelligence at exactly 100 and
// bulk_vpn_proxy_detection at 1 x 100 stay within it.
const std::vector<CreditCost>& priceTable() {
  static const core::NoDestructor<std::vector<CreditCost>> table([] {
    std::vector<CreditCost> t = {
        perItem("bulk_whois", 1, "domains", 10000, false, "one per domain"),
        perItem("bulk_email_verification", 1, "emails", 10000, false, "one per address"),
        perItem("bulk_dns_lookup", 1, "domain_names", 200, false, "one per domain"),
        perItem("bulk_ip_geolocation", 1, "ip_addresses", 200, false, "one per address"),
        perItem("bulk_subdomain_lookup", 10, "domain_names", 200, false,
                "ten per domain not in the subdomain cache; the estimate counts every entry"),
        perItem("bulk_vpn_proxy_detection", 1, "ip_addresses", 100, true,
                "one per distinct address looked up"),
        perCall("whois", 5, "with force_refresh; a plain lookup costs 1"),
        perCall("dns_lookup", 1),
        perCall("ipgeolocation", 1),
        perCall("vpn_proxy_detection", 1),
        perCall("typosquatting", 5, "the full group listing; the probe mode costs 1"),
        perCall("domain_reputation", 3, "the full mode; the fast mode costs 1"),
        perCall("threat_intelligence", 100, "one per 100 records, at most 10,000 records"),
        perCall("whois_history", 50, "the records; a preview costs 1"),
        perCall("subdomain_lookup", 10, "one upstream request per call"),
        perCall("domain_and_subdomain_discovery", 11,
                "domain and subdomain terms together; 1 for domains only, 10 for subdomains only"),
        perCall("disposable_email_check", 1),
        perCall("website_screenshot", 1, "a default capture"),
        perCall("categorization", 1, "a result without a category costs nothing"),
        perCall("reverse_ip", 7, "with additional checks; 5 otherwise"),
        perCall("reverse_mx", 7, "with additional checks; 5 otherwise"),
        perCall("reverse_ns", 7, "with additional checks; 5 otherwise"),
        perCall("reverse_dns", 7, "with additional checks; 5 otherwise"),
        perCall("reverse_whois", 1, "the domain list; a count costs nothing"),
        perCall("reverse_whois_advanced", 1, "the domain list; a count costs nothing"),
        perCall("registrant_alert", 10, "the purchase mode; a preview costs nothing"),
        perCall("dns_history", 5),
        perCall("domain_info", 5),
        CreditCost{.tool = "brand_alert",
                   .unit = CreditUnit::ByChoice,
                   .figures = {{"preview", {0, ""}},
                               {"purchase", {10, ""}},
                               {"purchase with typos", {300, "a purchase with `with_typos: true`"}}},
                   .pick = &brandAlertChoice},
        perCall("account_balance", 0),
        perCall("bulk_job_status", 0),
        perCall("bulk_job_results", 0),
        perCall("tool_search", 0, "no upstream call"),
        perCall("email_verification", 1, {}, true),
        perCall("ip_netblocks", 1, {}, true),
        perCall("ssl_certificates", 1, {}, true),
    };
    return t;
  }());
  return *table;
}

// The entries counted for a per-item row: the largest list among the
// arguments named like `items` (ignoring case) that is within the maximum.
long long itemCount(const CreditCost& row, const boost::json::object& args) {
  // Stays 0 when no argument matches, when the match is not an array, or when every matching list
  // is over the maximum.
  long long best = 0;
  for (const auto& kv : args) {
    // Keys that differ only in case are separate members of a JSON object, so `domains` and
    // `Domains` can both be present. The loop looks at all of them and keeps the larger count,
    // whichever one the tool ends up reading.
    if (!core::equalsIgnoreCaseAscii(kv.key(), row.items) || !kv.value().is_array()) continue;
    const auto& list = kv.value().get_array();
    if (static_cast<long long>(list.size()) > row.maxItems) continue;  // the tool rejects it
    long long n = static_cast<long long>(list.size());
    if (row.distinct) {
      // The views point into `args`, which outlives the set. Strings are compared exactly, and
      // entries that are not strings count one each: two equal addresses and the number 5 give 1 +
      // 1 = 2.
      std::set<std::string_view> seen;
      long long others = 0;
      for (const auto& e : list) {
        if (e.is_string()) {
          seen.insert(std::string_view(e.get_string()));
        } else {
          ++others;
        }
      }
      n = static_cast<long long>(seen.size()) + others;
    }
    best = std::max(best, n);
  }
  return best;
}

}  // namespace

// Names match exactly, case included. The pointer stays valid because the table is never rebuilt.
const CreditCost* creditCostFor(std::string_view tool) {
  for (const CreditCost& row : priceTable()) {
    if (row.tool == tool) return &row;
  }
  return nullptr;
}

// The dearest call a row allows, without looking at arguments: bulk_subdomain_lookup gives 10 x
// 200 = 2000, brand_alert the largest of 0, 10 and 300, and a per-call row its plain price.
long long worstCase(const CreditCost& row) {
  switch (row.unit) {
    case CreditUnit::PerItem: return row.credits * row.maxItems;
    case CreditUnit::ByChoice: {
      long long most = 0;
      for (const auto& [choice, figure] : row.figures) most = std::max(most, figure.credits);
      return most;
    }
    case CreditUnit::PerCall: break;
  }
  return row.credits;
}

// An empty optional means the tool has no price, which differs from an estimate of 0 credits, such
// as for account_balance. For bulk_subdomain_lookup with 12 names the result is 12 items and 10 x
// 12 = 120 credits, above the cap.
std::optional<Estimate> estimateCredits(std::string_view tool, const boost::json::object& args) {
  const CreditCost* row = creditCostFor(tool);
  if (!row) return std::nullopt;
  Estimate e{.row = row};
  switch (row->unit) {
    case CreditUnit::PerItem:
      e.items = itemCount(*row, args);
      e.credits = row->credits * e.items;
      break;
    case CreditUnit::ByChoice: {
      const auto choice = row->pick ? row->pick(args) : std::nullopt;
      if (!choice) break;  // the tool rejects arguments that do not parse
      // Starts from the worst case, so a choice that matches no name in `figures` is estimated too
      // high rather than at 0. In that case `figure` stays null and the refusal shows no basis.
      e.credits = worstCase(*row);
      for (const auto& [name, figure] : row->figures) {
        if (name == *choice) {
          e.figure = &figure;
          e.credits = figure.credits;
        }
      }
      break;
    }
    case CreditUnit::PerCall: e.credits = row->credits; break;
  }
  return e;
}

// Only the JSON boolean true counts. The string "true", the number 1 and a missing argument all
// leave the call unconfirmed.
bool confirmed(const boost::json::object& args) {
  const auto* c = args.if_contains("confirm");
  return c && c->is_bool() && c->get_bool();
}

// The detail in brackets depends on the row. A per-item estimate for 150 names reads "(1 for each
// of the 150 entries in `domain_names`)", a chosen figure shows its basis if it has one, and a
// per-call row adds nothing. The row's `note` is never shown to the user.
std::string spendCapRefusalText(const Estimate& e) {
  std::string detail;
  if (e.row && e.row->unit == CreditUnit::PerItem) {
    detail = " (" + std::to_string(e.row->credits) + " for each of the " + std::to_string(e.items) +
             " entries in `" + std::string(e.row->items) + "`)";
  } else if (e.figure && !e.figure->basis.empty()) {
    detail = " (" + std::string(e.figure->basis) + ")";
  }
  return "This call was not run. It could spend up to " + std::to_string(e.credits) + " credits" + detail +
         ", and this server runs a call estimated at over " + std::to_string(kSpendCap) +
         " credits only when the user has agreed. Nothing was sent to Velloran API and no credits were "
         "spent. Tell the user the estimated cost and ask whether to go ahead; if they agree, repeat the "
         "same call with `confirm: true` added.";
}

// Leaves the schema untouched when it returns false, for an unknown tool or a worst case of 100 or
// less.
bool declareConfirm(std::string_view tool, boost::json::object& inputSchema) {
  const CreditCost* row = creditCostFor(tool);
  if (!row || worstCase(*row) <= kSpendCap) return false;
  // operator[] inserts a null when "properties" is missing, and the next line turns that, or any
  // other non-object, into an empty object. Existing properties are kept. `confirm` is not put in
  // the schema's required list, so it remains optional.
  auto& props = inputSchema["properties"];
  if (!props.is_object()) props = boost::json::object();
  boost::json::object confirm;
  confirm["type"] = "boolean";
  confirm["description"] = "Pass true to run a call estimated at over " + std::to_string(kSpendCap) +
                           " credits, once the user has agreed to that cost.";
  props.get_object()["confirm"] = std::move(confirm);
  return true;
}

// The strings returned have to equal the names in brand_alert's `figures`, or estimateCredits
// falls back to the worst case. Any mode other than "purchase", in whatever case, counts as a
// preview, and a missing WithTypos counts as false.
std::optional<std::string> brandAlertChoice(const boost::json::object& args) {
  auto parsed = tools::ParseBrandAlertRequest(boost::json::value(args));
  if (!parsed) return std::nullopt;  // the tool refuses these arguments itself
  if (!core::equalsIgnoreCaseAscii(parsed->Mode, "purchase")) return "preview";
  return parsed->WithTypos.value_or(false) ? "purchase with typos" : "purchase";
}

}  // namespace velloran::registry
