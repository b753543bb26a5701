// File: oauth2/form.hpp
//
// Query strings and form bodies (application/x-www-form-urlencoded): read
// into ordered key/value pairs, and written back with the keys sorted, as
// the facade sends parameters on to a client's redirect URI.
//
//   auto form = oauth2::parseForm("a=1&b=x+y");   // {a:1, b:"x y"}
//   oauth2::setValue(*form, "code", "ac_...");
//   oauth2::encodeQuery(*form);                   // "a=1&b=x+y&code=ac_..."
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace velloran::oauth2 {

using Values = std::vector<std::pair<std::string, std::string>>;

// parseForm(): the pairs of `text` in order ("+" is a blank, %XX a byte).
// A bad escape or a ";" separator is an error; empty pieces are skipped.
core::Result<Values> parseForm(std::string_view text);

// parseQueryLenient(): as parseForm, dropping the pieces it cannot read.
Values parseQueryLenient(std::string_view text);

// firstValue(): the first value of `key`, or "" when absent.
std::string firstValue(const Values& values, std::string_view key);
bool hasKey(const Values& values, std::string_view key);

// setValue(): `key` with `value` as its only value (appended at the end).
void setValue(Values& values, std::string_view key, std::string value);

// queryEscape(): unreserved characters kept, a blank as "+", the rest %XX.
std::string queryEscape(std::string_view s);

// encodeQuery(): "k=v&..." with the keys sorted (values of one key keep their order).
std::string encodeQuery(Values values);

}  // namespace velloran::oauth2
