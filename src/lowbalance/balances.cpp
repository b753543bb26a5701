/*
 * Turns an account-balance answer into maps keyed by product ID, judging each element alone so
 * that one malformed entry does not lose the others.
 */
#include "lowbalance/balances.hpp"

#include <optional>
#include <string>

#include "core/json_decode.hpp"

namespace velloran::lowbalance {

namespace {

namespace json = boost::json;

// A member's number as an integer (see core::truncatedInt64).
std::optional<std::int64_t> integer(const json::value* v) {
  return v == nullptr ? std::nullopt : core::truncatedInt64(*v);
}

}  // namespace

ProductBalances Balances(const json::object& response) {
  ProductBalances out;
  const json::value* data = response.if_contains("data");
  // Without a "data" array both maps come back empty, just as for an empty list.
  if (data == nullptr || !data->is_array()) return out;
  for (const json::value& item : data->get_array()) {
    const json::object* o = item.if_object();
    if (o == nullptr) continue;
    const auto id = integer(o->if_contains("product_id"));
    const auto credits = integer(o->if_contains("credits"));
    if (!id || !credits) continue;
    // A repeated ID overwrites: credits 10, then 20, leave 20. An earlier name stays if the later
    // element has none.
    out.credits[*id] = *credits;
    const json::value* product = o->if_contains("product");
    const json::value* name = product && product->is_object() ? product->get_object().if_contains("name") : nullptr;
    if (name != nullptr && name->is_string()) out.names[*id] = std::string(name->get_string());
  }
  return out;
}

}  // namespace velloran::lowbalance
