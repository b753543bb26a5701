// File: oauth2/form.hpp
//
// The facade reads and writes queries and form bodies with the codec the
// upstream requests use (core/form.hpp), under the names it has always
// used here.
//
//   auto form = oauth2::parseForm("a=1&b=x+y");   // {a:1, b:"x y"}
//   oauth2::setValue(*form, "code", "ac_...");
//   oauth2::encodeQuery(*form);                   // "a=1&b=x+y&code=ac_..."
#pragma once

#include "core/form.hpp"

namespace velloran::oauth2 {

using Values = core::FormValues;
using core::encodeQuery;
using core::firstValue;
using core::hasKey;
using core::parseForm;
using core::parseQueryLenient;
using core::queryEscape;
using core::setValue;

}  // namespace velloran::oauth2
