// File: args/bind.hpp
//
// The one argument binder: reads typed members of a tool call's arguments
// object into a plain struct, by a table declared once per tool. Each row
// of the table names an argument, the member it binds and what the tool's
// input schema says of it, so the binder and the schema read one list:
//
//   struct WhoisArgs { std::string domain; std::optional<bool> forceRefresh; };
//   constexpr auto kArgs = args::argTable(
//       args::arg("domain", &WhoisArgs::domain, args::String{.description = "Domain name.", .required = true}),
//       args::arg("force_refresh", &WhoisArgs::forceRefresh, args::Boolean{.description = "Hard refresh."}));
//   auto args = args::bindArgs<WhoisArgs>(request.arguments, kArgs);
//   if (!args) return core::Wrap("failed to parse tool input", args.error());
//   std::span<const args::ParamSchema> params = args::schemaOf<kArgs>;  // the schema's properties
//
// Rules: absent or null arguments leave every member at its default; members
// the table does not name are ignored; a name matches exactly, else ignoring
// ASCII case; a later member overrides an earlier one; JSON null leaves a
// member unset; a value of the wrong type (a string for a number, 1.5 for an
// integer, an object for a list) fails with JSONTypeError, and arguments that
// are not an object fail the same way. A member may be a list of records
// that declare their own table (`static constexpr auto kArgs`); each item
// binds by the same rules, and the schema's items take their properties
// from that table. ParseJSONUnmarshalError turns those failures into the
// invalid-input sentinel.
//
// The JSON type a row declares must fit its member, or the table does not
// compile: "string" a std::string, "boolean" a bool, "number" an integer or a
// double (each also optional), "array" a list of strings or of records. A
// member kept as raw JSON (boost::json::value) fits any type: the tool checks
// it itself. A document that is not tool input (a page token) binds by
// `args::field(name, member)` rows, which carry no schema.
#pragma once

#include <array>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "args/errors.hpp"
#include "core/error.hpp"
#include "core/strings.hpp"

namespace velloran::args {

namespace detail {

// describeJSON(): how a JSON value is named in a type error.
std::string describeJSON(const boost::json::value& v);

core::Error typeError(const boost::json::value& v, std::string_view field, std::string_view type);

core::Error readInto(const boost::json::value& v, std::string_view field, std::string& out);
core::Error readInto(const boost::json::value& v, std::string_view field, bool& out);
core::Error readInto(const boost::json::value& v, std::string_view field, std::int64_t& out);
core::Error readInto(const boost::json::value& v, std::string_view field, int& out);
core::Error readInto(const boost::json::value& v, std::string_view field, double& out);
core::Error readInto(const boost::json::value& v, std::string_view field,
                     std::vector<std::string>& out);
core::Error readInto(const boost::json::value& v, std::string_view field,
                     std::vector<std::int64_t>& out);
core::Error readInto(const boost::json::value& v, std::string_view field,
                     boost::json::value& out);
core::Error readInto(const boost::json::value& v, std::string_view field,
                     boost::json::object& out);

// A record type that declares its own table (`static constexpr auto kArgs`)
// binds from an object; a list of them from an array of objects.
template <class S>
concept BindableRecord = requires { S::kArgs; };

template <BindableRecord S>
core::Error readInto(const boost::json::value& v, std::string_view field, std::vector<S>& out);

template <class T>
core::Error readInto(const boost::json::value& v, std::string_view field, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  if (auto err = readInto(v, field, value)) return err;
  out = std::move(value);
  return {};
}

}  // namespace detail

// A schema default: none, a string, a boolean or an integer.
using SchemaDefault = std::variant<std::monostate, std::string_view, bool, long long>;

// ParamSchema: one input property of a tool, as its schema lists it.
struct ParamSchema {
  std::string_view name;
  std::string_view type;  // "string", "boolean", "number", or "array"
  std::string_view description;
  bool required = false;
  SchemaDefault defaultValue{};
  std::span<const std::string_view> enumValues{};
  std::optional<long long> minimum{};  // numbers: the schema's bounds
  std::optional<long long> maximum{};
  // "array": the properties of its object items, in order; none for a list
  // of strings.
  std::span<const ParamSchema> itemProperties{};
  long long minItems = 0;  // "array": written when above 0
};

// What a table row says of its argument, one struct per JSON type.
struct String {
  std::string_view description;
  bool required = false;
  std::optional<std::string_view> defaultValue{};
  std::span<const std::string_view> enumValues{};
};
struct Boolean {
  std::string_view description;
  bool required = false;
  std::optional<bool> defaultValue{};
};
struct Number {
  std::string_view description;
  bool required = false;
  std::optional<long long> defaultValue{};
  std::optional<long long> minimum{};
  std::optional<long long> maximum{};
};
struct Array {
  std::string_view description;
  bool required = false;
  // The properties of its object items, for a member kept as raw JSON
  // (recordItems<R>()); a list of records takes them from the record's table.
  std::span<const ParamSchema> itemProperties{};
  long long minItems = 0;
};

// Field: a table row that binds `name` to `member`.
template <class S, class M>
struct Field {
  std::string_view name;
  M S::*member;
};

// Arg: a tool argument's row: the binding and its schema property.
template <class S, class M>
struct Arg : Field<S, M> {
  ParamSchema schema;
};

namespace detail {

template <class M>
struct Unwrapped {
  using type = M;
};
template <class T>
struct Unwrapped<std::optional<T>> {
  using type = T;
};
template <class M>
using Bound = typename Unwrapped<M>::type;  // the member's type, out of its optional

template <class M>
constexpr bool kRawJSON = std::is_same_v<M, boost::json::value>;

template <class M>
struct RecordListOf {
  static constexpr bool value = false;
};
template <BindableRecord R>
struct RecordListOf<std::vector<R>> {
  static constexpr bool value = true;
  using Record = R;
};

template <class A>
concept SchemaRow = requires(const A& a) { a.schema; };

template <class... A>
constexpr auto schemaArray(const std::tuple<A...>& table) {
  static_assert((SchemaRow<A> && ...),
                "a tool's schema is built from args::arg rows only: args::field rows carry no schema");
  return std::apply([](const auto&... a) { return std::array<ParamSchema, sizeof...(A)>{a.schema...}; }, table);
}

}  // namespace detail

// schemaOf<kArgs>: the schema properties of a table's rows, in table order.
template <const auto& Table>
inline constexpr auto schemaOf = detail::schemaArray(Table);

// recordItems<R>(): the item properties of a list of R, from R's own table.
template <detail::BindableRecord R>
constexpr std::span<const ParamSchema> recordItems() {
  return schemaOf<R::kArgs>;
}

namespace detail {

template <class T>
concept ArgType = std::is_same_v<T, String> || std::is_same_v<T, Boolean> || std::is_same_v<T, Number> ||
                  std::is_same_v<T, Array>;

// fits<T, M>(): whether a row declaring T may bind a member of type M.
template <ArgType T, class M>
constexpr bool fits() {
  using B = Bound<M>;
  if constexpr (kRawJSON<M>) {
    return true;
  } else if constexpr (std::is_same_v<T, String>) {
    return std::is_same_v<B, std::string>;
  } else if constexpr (std::is_same_v<T, Boolean>) {
    return std::is_same_v<B, bool>;
  } else if constexpr (std::is_same_v<T, Number>) {
    return std::is_arithmetic_v<B> && !std::is_same_v<B, bool>;
  } else {
    return std::is_same_v<B, std::vector<std::string>> || RecordListOf<B>::value;
  }
}

template <class D>
constexpr SchemaDefault given(const std::optional<D>& d) {
  return d ? SchemaDefault(*d) : SchemaDefault();
}

// property(): the schema property a row declares.
constexpr ParamSchema property(std::string_view name, const String& s) {
  return {.name = name,
          .type = "string",
          .description = s.description,
          .required = s.required,
          .defaultValue = given(s.defaultValue),
          .enumValues = s.enumValues};
}
constexpr ParamSchema property(std::string_view name, const Boolean& b) {
  return {.name = name,
          .type = "boolean",
          .description = b.description,
          .required = b.required,
          .defaultValue = given(b.defaultValue)};
}
constexpr ParamSchema property(std::string_view name, const Number& n) {
  return {.name = name,
          .type = "number",
          .description = n.description,
          .required = n.required,
          .defaultValue = given(n.defaultValue),
          .minimum = n.minimum,
          .maximum = n.maximum};
}
constexpr ParamSchema property(std::string_view name, const Array& a) {
  return {.name = name,
          .type = "array",
          .description = a.description,
          .required = a.required,
          .itemProperties = a.itemProperties,
          .minItems = a.minItems};
}

}  // namespace detail

// field(): a row that binds `name` to `member` and declares no schema.
template <class S, class M>
constexpr Field<S, M> field(std::string_view name, M S::*member) {
  return {name, member};
}

// arg(): a tool argument's row: `name` bound to `member`, and its schema
// property of the JSON type `T` (String, Boolean, Number or Array).
template <class S, class M, detail::ArgType T>
constexpr Arg<S, M> arg(std::string_view name, M S::*member, const T& text) {
  static_assert(detail::fits<T, M>(),
                "the row's JSON type does not fit its member: \"string\" binds a std::string, \"boolean\" a bool, "
                "\"number\" an integer or a double (each also optional), \"array\" a list of strings or of records; "
                "a boost::json::value fits any");
  ParamSchema p = detail::property(name, text);
  if constexpr (detail::RecordListOf<detail::Bound<M>>::value) {
    p.itemProperties = recordItems<typename detail::RecordListOf<detail::Bound<M>>::Record>();
  }
  return {{name, member}, p};
}

template <class... A>
constexpr std::tuple<A...> argTable(A... args) {
  return std::tuple<A...>(args...);
}

// objectSchema(): an object schema with `params` as its properties, in
// order, and the required ones listed.
boost::json::object objectSchema(std::span<const ParamSchema> params);

// bindArgs(): the struct read from `arguments` by `table`, or a JSONTypeError.
template <class S, class... A>
core::Result<S> bindArgs(const boost::json::value* arguments, const std::tuple<A...>& table) {
  S out{};
  if (!arguments || arguments->is_null()) return out;
  if (!arguments->is_object()) return detail::typeError(*arguments, "", "object");
  for (const auto& kv : arguments->get_object()) {
    const std::string_view key = kv.key();
    core::Error err;
    bool matched = false;
    // Exact name first, then the same name in another letter case.
    for (int pass = 0; pass < 2 && !matched; ++pass) {
      std::apply(
          [&](const auto&... a) {
            (
                [&] {
                  if (matched) return;
                  const bool hit = pass == 0 ? a.name == key : core::equalsIgnoreCaseAscii(a.name, key);
                  if (!hit) return;
                  matched = true;
                  err = detail::readInto(kv.value(), a.name, out.*(a.member));
                }(),
                ...);
          },
          table);
    }
    if (err) return err;
  }
  return out;
}

template <class S, class... A>
core::Result<S> bindArgs(const boost::json::value& arguments, const std::tuple<A...>& table) {
  return bindArgs<S>(&arguments, table);
}

template <detail::BindableRecord S>
core::Error detail::readInto(const boost::json::value& v, std::string_view field, std::vector<S>& out) {
  if (v.is_null()) return {};  // as for every other member: null leaves the list unset
  if (!v.is_array()) return typeError(v, field, "array");
  out.clear();
  out.reserve(v.get_array().size());
  for (const boost::json::value& item : v.get_array()) {
    auto record = bindArgs<S>(item, S::kArgs);
    if (!record) return record.error();
    out.push_back(std::move(*record));
  }
  return {};
}

}  // namespace velloran::args
