/*
 * Converts JSON argument values into C++ fields and describes those parameters as a JSON schema.
 * In the first half a family of readInto() overloads checks the kind of a value, writes the target
 * on success and otherwise returns a typeError() naming the field. JSON null generally counts as
 * not given and leaves the target alone, so a caller's preset default survives. In the second half
 * objectSchema() and property() call each other to describe nested parameters.
 */
#include "args/bind.hpp"

#include <boost/json/array.hpp>
#include <limits>

#include "core/json_writer.hpp"
#include "core/text_format.hpp"

namespace velloran::args::detail {

std::string describeJSON(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    // Only numbers carry their value into the message, as in "number 2.5", which shows why an
    // integer field refused it. The other kinds give just their name, so the contents of a string
    // do not end up in the error.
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
  if (v.is_int64()) {
    out = v.get_int64();
    return {};
  }
  // Fractions, exponents and integers beyond 64 bits do not fit an integer.
  return typeError(v, field, "int");
}

core::Error readInto(const boost::json::value& v, std::string_view field, int& out) {
  // Starts from the current value so that null, which leaves wide untouched, writes the same
  // number back.
  std::int64_t wide = out;
  if (auto err = readInto(v, field, wide)) return err;
  // A value can fit 64 bits and still not an int: with a 32-bit int, 3000000000 passes the call
  // above and is refused here instead of being cut short by the cast.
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
    // Integers beyond 2^53 may be rounded, as a double has 53 bits of precision: 9007199254740993
    // becomes 9007199254740992.
    out = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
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
  // Collected aside and moved over only at the end, so a bad element late in the array leaves the
  // target as it was.
  std::vector<std::string> items;
  items.reserve(v.get_array().size());
  for (const auto& e : v.get_array()) {
    // A null element keeps its place as an empty string: ["a", null] gives two items, not one.
    if (e.is_null()) {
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
    // Set afresh for each element, so a null element becomes 0 and not a repeat of the one before.
    // An element's error carries the array's field name but the type "int".
    std::int64_t n = 0;
    if (auto err = readInto(e, field, n)) return err;
    items.push_back(n);
  }
  out = std::move(items);
  return {};
}

core::Error readInto(const boost::json::value& v, std::string_view, boost::json::value& out) {
  // The one overload that stores null instead of skipping it, so the target shows whatever was
  // sent. It cannot return a type error.
  out = v;
  return {};
}

core::Error readInto(const boost::json::value& v, std::string_view field,
                     boost::json::object& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return typeError(v, field, "object");
  out = v.get_object();
  return {};
}

}  // namespace velloran::args::detail

namespace velloran::args {

namespace {

namespace json = boost::json;

json::value defaultValue(const SchemaDefault& d) {
  struct Visit {
    json::value operator()(std::monostate) const { return nullptr; }
    json::value operator()(std::string_view s) const { return json::string(s); }
    json::value operator()(bool b) const { return b; }
    json::value operator()(long long i) const { return static_cast<std::int64_t>(i); }
  };
  return std::visit(Visit{}, d);
}

json::object property(const ParamSchema& p) {
  json::object prop{{"type", p.type}, {"description", p.description}};
  if (p.type == "array") {
    // Item properties lead back into objectSchema(), so arrays of objects can nest; the recursion
    // ends at parameters without any, whose items are described as strings.
    prop["items"] = p.itemProperties.empty() ? json::object{{"type", "string"}} : objectSchema(p.itemProperties);
    if (p.minItems > 0) prop["minItems"] = static_cast<std::int64_t>(p.minItems);
  }
  if (!p.enumValues.empty()) {
    json::array values;
    for (std::string_view v : p.enumValues) values.emplace_back(v);
    prop["enum"] = std::move(values);
  }
  // Tests whether a bound is present, not its value, so a minimum of 0 is still written.
  if (p.minimum) prop["minimum"] = static_cast<std::int64_t>(*p.minimum);
  if (p.maximum) prop["maximum"] = static_cast<std::int64_t>(*p.maximum);
  // Only the empty alternative means no default; false, 0 and an empty string are written out like
  // other values.
  if (!std::holds_alternative<std::monostate>(p.defaultValue)) prop["default"] = defaultValue(p.defaultValue);
  return prop;
}

}  // namespace

json::object objectSchema(std::span<const ParamSchema> params) {
  json::object properties;
  json::array required;
  for (const ParamSchema& p : params) {
    // Keyed by name, so names must be unique within one list: a repeated one would replace the
    // earlier property yet could appear twice under required.
    properties[p.name] = property(p);
    if (p.required) required.emplace_back(p.name);
  }
  json::object schema{{"type", "object"}, {"properties", std::move(properties)}};
  // Left out altogether when no parameter is required, rather than written as an empty array.
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

}  // namespace velloran::args
