// File: utils/args.hpp
//
// The one argument binder: reads typed members of a tool call's arguments
// object into a plain struct, by a table declared once per tool.
//
//   struct WhoisArgs { std::string domain; std::optional<std::string> queryType; };
//   const auto kArgs = utils::argTable(utils::arg("domain", &WhoisArgs::domain),
//                                      utils::arg("query_type", &WhoisArgs::queryType));
//   auto args = utils::bindArgs<WhoisArgs>(request.arguments, kArgs);
//   if (!args) return core::Wrap("failed to parse tool input", args.error());
//
// Rules: absent or null arguments leave every member at its default; members
// the table does not name are ignored; a name matches exactly, else ignoring
// ASCII case; a later member overrides an earlier one; JSON null leaves a
// member unset; a value of the wrong type (a string for a number, 1.5 for an
// integer, an object for a list) fails with JSONTypeError, and arguments that
// are not an object fail the same way. A member may be a list of records
// that declare their own table (`static constexpr auto kArgs`); each item
// binds by the same rules. ParseJSONUnmarshalError turns those
// failures into the invalid-input sentinel.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.hpp"
#include "core/strings.hpp"
#include "utils/errors.hpp"

namespace velloran::utils {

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

template <class S, class M>
struct Arg {
  std::string_view name;
  M S::*member;
};

template <class S, class M>
constexpr Arg<S, M> arg(std::string_view name, M S::*member) {
  return {name, member};
}

template <class... A>
constexpr std::tuple<A...> argTable(A... args) {
  return std::tuple<A...>(args...);
}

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

}  // namespace velloran::utils
