// File: core/form.hpp
//
// Query strings and form bodies (application/x-www-form-urlencoded): read
// into ordered key/value pairs, and written back with the keys sorted, as
// upstream requests carry their parameters and the OAuth2 facade sends
// parameters on to a client's redirect URI.
//
//   auto form = core::parseForm("a=1&b=x+y");   // {a:1, b:"x y"}
//   core::setValue(*form, "code", "ac_...");
//   core::encodeQuery(*form);                   // "a=1&b=x+y&code=ac_..."
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace velloran::core {

// FormValues: the pairs in the order they were read or added; a key may
// repeat.
using FormValues = std::vector<std::pair<std::string, std::string>>;

// parseForm(): the pairs of `text` in order ("+" is a blank, %XX a byte).
// A bad escape or a ";" separator is an error; empty pieces are skipped.
Result<FormValues> parseForm(std::string_view text);

// parseQueryLenient(): as parseForm, dropping the pieces it cannot read.
FormValues parseQueryLenient(std::string_view text);

// firstValue(): the first value of `key`, or "" when absent.
std::string firstValue(const FormValues& values, std::string_view key);
bool hasKey(const FormValues& values, std::string_view key);

// setValue(): `key` with `value` as its only value (appended at the end).
void setValue(FormValues& values, std::string_view key, std::string value);

// queryEscape(): unreserved characters kept, a blank as "+", the rest %XX.
std::string queryEscape(std::string_view s);

// encodeQuery(): "k=v&..." with the keys sorted (values of one key keep their order).
std::string encodeQuery(FormValues values);

}  // namespace velloran::core
