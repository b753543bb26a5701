/*
 * Turns one JSON value into one typed member, with an overload of readInto for each member type
 * that bindArgs can pick by the member's C++ type. An empty Error means success, and a mismatch
 * goes through typeError, which pairs describeJSON's wording with the field name and the wanted
 * type. Null is accepted throughout and, except in the raw JSON value overload, leaves the target
 * as it was. Each overload writes its target only after its checks pass, so a failed read leaves
 * the earlier value in place.
 */
#include "utils/args.hpp"

#include <limits>

#include "core/goformat.hpp"
#include "core/json_writer.hpp"

namespace velloran::utils::detail {

std::string describeJSON(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    // Numbers carry their text because the kind alone would not explain a refusal: 1.5 read into
    // an integer is reported as "number 1.5".
    case boost::json::kind::double_: return "number " + core::toJson(v);
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

core::Error typeError(const boost::json::value& v, std::string_view field, std::string_view type) {
  return core::Error::Of(
      JSONTypeError{.Value = describeJSON(v), .Field = std::string(field), .Type = std::string(type)});
}

core::Error readInto(const boost::json::value& v, std::string_view field, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(v, field, "string");
  out.assign(v.get_string().data(), v.get_string().size());
  return {};
}

core::Error readInto(const boost::json::value& v, std::string_view field, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return typeError(v, field, "bool");
  out = v.get_bool();
  return {};
}

core::Error readInto(const boost::json::value& v, std::string_view field, std::int64_t& out) {
  if (v.is_null()) return {};
  // The test is on the stored kind, not the numeric value, so 2.0 held as a double is refused too.
  if (v.is_int64()) {
    out = v.get_int64();
    return {};
  }
  // Fractions, exponents and integers beyond 64 bits do not fit an integer.
  return typeError(v, field, "int");
}

core::Error readInto(const boost::json::value& v, std::string_view field, int& out) {
  // Seeding with the current value lets null pass through the 64-bit overload: with out at 10,
  // wide stays 10 and 10 is written back.
  std::int64_t wide = out;
  if (auto err = readInto(v, field, wide)) return err;
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    return typeError(v, field, "int");
  }
  out = static_cast<int>(wide);
  return {};
}

core::Error readInto(const boost::json::value& v, std::string_view field, double& out) {
  if (v.is_null()) return {};
  if (v.is_double()) {
    out = v.get_double();
  } else if (v.is_int64()) {
    out = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    // Above 2^53 a double can't hold every integer, so large values may be rounded here.
    out = static_cast<double>(v.get_uint64());
  } else {
    return typeError(v, field, "float64");
  }
  return {};
}

core::Error readInto(const boost::json::value& v, std::string_view field,
                     std::vector<std::string>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return typeError(v, field, "[]string");
  std::vector<std::string> items;
  items.reserve(v.get_array().size());
  for (const auto& e : v.get_array()) {
    if (e.is_null()) {
      // A null item keeps its place as an empty string: ["a", null] gives two items, "a" and "".
      items.emplace_back();
      continue;
    }
    if (!e.is_string()) return typeError(e, field, "string");
    items.emplace_back(e.get_string().data(), e.get_string().size());
  }
  out = std::move(items);
  return {};
}

core::Error readInto(const boost::json::value& v, std::string_view field,
                     std::vector<std::int64_t>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return typeError(v, field, "[]int");
  std::vector<std::int64_t> items;
  items.reserve(v.get_array().size());
  for (const auto& e : v.get_array()) {
    // Declared inside the loop so that a null item reads as 0 and not as the item before it: [4,
    // null, 6] gives 4, 0, 6.
    std::int64_t n = 0;
    if (auto err = readInto(e, field, n)) return err;
    items.push_back(n);
  }
  out = std::move(items);
  return {};
}

// Accepts every kind and can't fail; null is stored as a JSON null.
core::Error readInto(const boost::json::value& v, std::string_view, boost::json::value& out) {
  out = v;
  return {};
}

core::Error readInto(const boost::json::value& v, std::string_view field,
                     boost::json::object& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return typeError(v, field, "object");
  // Replaces the whole object; members from an earlier value are not merged in.
  out = v.get_object();
  return {};
}

}  // namespace velloran::utils::detail
