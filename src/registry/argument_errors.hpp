// File: registry/argument_errors.hpp
//
// Example calls for argument errors: when a call fails on its arguments, the
// answer shows a correctly formed call of the same tool, built from the
// tool's own input schema, so a model can copy it and retry.
//
//   exampleCall("whois", schema);  // {"name":"whois","arguments":{"domain":"example.com"}}
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velloran::registry {

// exampleCall(): the example call of tool `name` with input schema `schema`
// (compact JSON, "name" before "arguments", the arguments in sorted order), or
// nothing when the schema is not an object.
std::optional<std::string> exampleCall(std::string_view name, const boost::json::value& schema);

// exampleString(): the example text for a parameter name ("example.com" for
// domain names, "user@example.com" for e-mail addresses, ...).
std::string exampleString(std::string_view name);

// The sentence that introduces the example call after the error text.
inline constexpr std::string_view kExampleIntro =
    "\n\nA correctly formed call looks like this (the values are examples):\n";

}  // namespace velloran::registry
