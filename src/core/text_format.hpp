// File: core/text_format.hpp
//
// The value formats the server's fixed texts use:
//   quote("a\"b")            -> "\"a\\\"b\""          (%q)
//   formatList({"a","b"})    -> "[a b]"               (%v of a list)
//   quoteList({"a","b"})     -> "[\"a\" \"b\"]"       (%q of a list)
//   formatDuration(90s)      -> "1m30s"; parseDuration("1m30s") -> 90s
//   formatFloat(1e6)         -> "1e+06"               (%g, shortest)
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace velloran::core {

// quote(): double-quoted, with backslash escapes for quotes, backslashes and
// control characters, \x.. for invalid bytes and \u.... for other characters
// that do not print.
std::string quote(std::string_view s);

// isPrintable(): whether `cp` prints as itself in quote().
bool isPrintable(char32_t cp);

// formatList(): elements separated by blanks inside square brackets.
std::string formatList(const std::vector<std::string>& items);

// quoteList(): like formatList, each element quoted.
std::string quoteList(const std::vector<std::string>& items);

// formatDuration(): 0s, 12ms, 1.5s, 10m0s, 24h0m0s.
std::string formatDuration(Duration d);

// parseDuration(): a sequence of decimal numbers, each with an optional
// fraction and a unit (ns, us, µs, ms, s, m, h), with an optional sign; "0"
// alone is zero. Errors read `time: invalid duration "x"`,
// `time: missing unit in duration "30"` or `time: unknown unit "d" in duration "1d"`.
Result<Duration> parseDuration(std::string_view s);

// formatFloat(): %g with the shortest digits that read back the same: the
// exponent form when the decimal exponent is below -4 or at least 6
// (1e+06, 1.5e-05), plain decimal otherwise (123456, 0.0001); +Inf, -Inf, NaN.
std::string formatFloat(double v);

}  // namespace velloran::core
