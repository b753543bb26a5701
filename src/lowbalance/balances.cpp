#include "lowbalance/balances.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "core/json_decode.hpp"

namespace velloran::lowbalance {

namespace {

namespace json = boost::json;

// A JSON number as an integer, truncated toward zero and held within the
// 64-bit range (numbers too large for 64 bits arrive as their exact text).
std::optional<std::int64_t> integer(const json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) {
    const std::uint64_t u = v->get_uint64();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  double d = 0;
  if (v->is_double()) {
    d = v->get_double();
  } else if (const auto text = core::isExactNumber(*v) ? core::exactNumberText(v->get_string()) : std::nullopt) {
    d = std::strtod(std::string(*text).c_str(), nullptr);  // beyond 64 bits: held at the ends below
  } else {
    return std::nullopt;
  }
  d = std::trunc(d);
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

}  // namespace

ProductBalances Balances(const json::object& response) {
  ProductBalances out;
  const json::value* data = response.if_contains("data");
  if (data == nullptr || !data->is_array()) return out;
  for (const json::value& item : data->get_array()) {
    const json::object* o = item.if_object();
    if (o == nullptr) continue;
    const auto id = integer(o->if_contains("product_id"));
    const auto credits = integer(o->if_contains("credits"));
    if (!id || !credits) continue;
    out.credits[*id] = *credits;
    const json::value* product = o->if_contains("product");
    const json::value* name = product && product->is_object() ? product->get_object().if_contains("name") : nullptr;
    if (name != nullptr && name->is_string()) out.names[*id] = std::string(name->get_string());
  }
  return out;
}

}  // namespace velloran::lowbalance
