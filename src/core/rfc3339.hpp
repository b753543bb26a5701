// File: core/rfc3339.hpp
//
// RFC 3339 times with their fraction of a second, as sealed tokens carry
// them (formatRFC3339UTC in core/clock.hpp writes whole seconds).
//
//   core::formatRFC3339NanoUTC(t);                          // "2025-06-01T12:00:05.1234Z"
//   auto t = core::parseRFC3339("2025-06-01T14:00:05+02:00");  // the same instant as 12:00:05Z
#pragma once

#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace velloran::core {

// formatRFC3339NanoUTC(): the time in UTC with its fraction of a second,
// trailing zeros dropped: "2025-06-01T12:00:05.1234Z", "2025-06-01T12:00:05Z".
std::string formatRFC3339NanoUTC(WallTime t);

// parseRFC3339(): "YYYY-MM-DDTHH:MM:SS", an optional fraction of up to nine
// digits, then "Z" or an offset "+hh:mm"/"-hh:mm". Times outside what a
// WallTime holds (about 1678 to 2262) are errors.
Result<WallTime> parseRFC3339(std::string_view s);

}  // namespace velloran::core
