#include "core/rfc3339.hpp"

#include <fmt/format.h>

#include <chrono>

namespace velloran::core {

namespace {

// digits(): the number written by `n` decimal digits at `pos`, or -1.
int digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

// formatRFC3339NanoUTC(): the time in UTC with its fraction of a second,
// trailing zeros dropped: "2025-06-01T12:00:05.1234Z", "2025-06-01T12:00:05Z".
std::string formatRFC3339NanoUTC(WallTime t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::string out = formatRFC3339UTC(t);
  if (nanos == 0) return out;
  std::string frac = fmt::format(".{:09d}", nanos);
  while (frac.back() == '0') frac.pop_back();
  out.insert(out.size() - 1, frac);
  return out;
}

// parseRFC3339(): "YYYY-MM-DDTHH:MM:SS", an optional fraction of up to nine
// digits, then "Z" or an offset "+hh:mm"/"-hh:mm". Times outside what a
// WallTime holds (about 1678 to 2262) are errors.
Result<WallTime> parseRFC3339(std::string_view s) {
  const auto bad = [] { return Error::New("invalid RFC 3339 time"); };
  const int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  const int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return bad();
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') return bad();
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  std::size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n == 9) return bad();
      nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
      ++n;
    }
    if (n == 0) return bad();
    for (; n < 9; ++n) nanos *= 10;
  }
  long long offsetSecs = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    if (oh < 0 || om < 0 || s[pos + 3] != ':' || oh > 23 || om > 59) return bad();
    offsetSecs = (oh * 3600LL + om * 60LL) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // The range a nanosecond count since 1970 holds, with a margin for the offset.
  if (year < 1678 || year > 2261) return Error::New("RFC 3339 time out of range");
  const long long days = std::chrono::sys_days(ymd).time_since_epoch().count();
  const long long secs = days * 86400 + hour * 3600LL + minute * 60LL + second - offsetSecs;
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(secs) +
                                                                 std::chrono::nanoseconds(nanos)));
}

}  // namespace velloran::core
