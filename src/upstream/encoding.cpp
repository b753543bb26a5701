/*
 * Builds JSON request bodies and turns what comes back into values the client can use.
 * decodeSuccessBody() and writeSuccessBody() share readSuccessBody(), which applies the size cap
 * and words the failures, and differ only in the parser they pass in: one builds an object, the
 * other writes straight to a JsonWriter. parseRetryAfter() tries a plain number first and then
 * three date layouts, each read by a fresh DateReader from the start of the value. The functions
 * keep no state between calls.
 */
#include "upstream/encoding.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <optional>

#include "core/json_decode.hpp"
#include "core/json_writer.hpp"
#include "core/strings.hpp"
#include "upstream/errors.hpp"

namespace velloran::upstream {

std::string encodeJsonBody(const boost::json::object& body) {
  std::string out;
  core::JsonWriter(out).value(body);
  out.push_back('\n');
  return out;
}

namespace {

// readSuccessBody(): the checks around reading a 200 answer, `read` being
// the parse of what is kept of it (at most `cap` bytes); its error is the
// parser's, worded here as the failure.
template <class Read>
core::Error readSuccessBody(std::string_view body, std::size_t cap, bool cutAtCap, const core::Error& readError,
                            Read read) {
  // The body may arrive already cut, with cutAtCap set by the caller, or still too long, in which
  // case it is cut here. Both end with the same flag, so a later parse error can mention the cap.
  if (body.size() > cap) {
    body = body.substr(0, cap);
    cutAtCap = true;
  }
  auto fail = [](core::Error parent) { return core::Error::Of(JSONError{std::move(parent)}); };

  // A blank body is settled before parsing. A read failure explains the blank better than the
  // parser could, so it is reported first.
  if (core::isBlank(body)) {
    if (readError) return fail(readError);
    return fail(core::Error::New("empty response body"));
  }

  // One value; text after it is ignored. Nesting is bounded for the walkers;
  // invalid UTF-8 is written back as U+FFFD; numbers keep their exact text.
  if (core::Error err = read(body)) {
    // The cause is chosen in order: a failed read, then the cut at the cap, then the parser's own
    // error. readError counts only once parsing has failed, so a complete value that arrived
    // before the connection broke is still accepted.
    if (readError) return fail(readError);
    if (cutAtCap) return fail(core::Error::New(fmt::format("{} (the body was cut at the {}-byte cap)", err.text(), cap)));
    return fail(std::move(err));
  }
  return {};
}

}  // namespace

core::Result<boost::json::object> decodeSuccessBody(std::string_view body, std::size_t cap,
                                                    bool cutAtCap, const core::Error& readError,
                                                    boost::json::storage_ptr sp) {
  std::optional<boost::json::value> v;  // moved, never copied, out of `sp`
  core::Error err = readSuccessBody(body, cap, cutAtCap, readError, [&](std::string_view kept) {
    auto decoded = core::decodeJson(kept, /*ignoreTrailingText=*/true, sp);
    if (!decoded) return decoded.error();
    v.emplace(std::move(*decoded));
    return core::Error();
  });
  if (err) return err;
  // No error means the lambda has filled v, so it can be dereferenced. An object is moved out as
  // it is.
  if (auto* o = v->if_object()) return std::move(*o);
  // The wrapper uses the same storage as the value, because Boost.JSON moves between containers by
  // handing over memory only when their storage matches and copies otherwise. An answer of [1,2]
  // becomes {"result":[1,2]}.
  boost::json::object wrapped(std::move(sp));
  wrapped.emplace("result", std::move(*v));
  return wrapped;
}

core::Error writeSuccessBody(core::JsonWriter& w, std::string_view body, std::size_t cap, bool cutAtCap,
                             const core::Error& readError, std::span<const core::JsonRename> renames) {
  return readSuccessBody(body, cap, cutAtCap, readError, [&](std::string_view kept) {
    return w.transcoded(kept, core::TranscodeOptions{.ignoreTrailingText = true, .wrapNonObject = true, .renames = renames});
  });
}

std::string statusText(int code, std::string_view reason) {
  if (!reason.empty()) return fmt::format("{} {}", code, reason);
  static constexpr std::pair<int, std::string_view> kTexts[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {203, "Non-Authoritative Information"}, {204, "No Content"},
      {205, "Reset Content"}, {206, "Partial Content"}, {300, "Multiple Choices"},
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Request Entity Too Large"}, {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"}, {422, "Unprocessable Entity"}, {425, "Too Early"},
      {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {507, "Insufficient Storage"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [c, text] : kTexts) {
    if (c == code) return fmt::format("{} {}", code, text);
  }
  // A code outside the table with no reason phrase still gives readable text: 599 becomes "599
  // status code 599".
  return fmt::format("{} status code {}", code, code);
}

namespace {

// A strict reader for the three HTTP-date layouts.
class DateReader {
 public:
  explicit DateReader(std::string_view s) : s_(s) {}

  bool literal(std::string_view lit) {
    // pos_ advances only past text that matched, so it never exceeds the size of s_ and substr
    // cannot throw. Near the end substr returns a shorter piece, which simply fails to match.
    if (s_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }
  // Exactly `n` digits.
  bool digits(int n, int& out) {
    // The length is checked before any character is read, and pos_ and out change only once all n
    // digits are good. paddedDay() relies on this to try two digits and then one from the same
    // place.
    if (pos_ + n > s_.size()) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      const char c = s_[pos_ + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    out = v;
    return true;
  }
  // A day of month padded with a blank or a zero, or two digits.
  bool paddedDay(int& out) {
    if (pos_ < s_.size() && s_[pos_] == ' ') {
      ++pos_;
      return digits(1, out);
    }
    return digits(2, out) || digits(1, out);
  }
  // One of `names`, compared without regard to case; its index.
  template <std::size_t N>
  bool name(const std::array<std::string_view, N>& names, int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (core::equalsIgnoreCaseAscii(s_.substr(pos_, names[i].size()), names[i])) {
        pos_ += names[i].size();
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // Checks the layout only: 99:99:99 passes here and is turned down by the range check in
  // parseRetryAfter().
  bool clock(int& h, int& m, int& sec) {
    return digits(2, h) && literal(":") && digits(2, m) && literal(":") && digits(2, sec);
  }
  bool atEnd() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

constexpr std::array<std::string_view, 7> kShortDays{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays{"Monday", "Tuesday", "Wednesday", "Thursday",
                                                    "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// month is the index into kMonths, so January is 0; the others hold the numbers as read.
struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

bool parseImfFixdate(std::string_view s, Fields& f) {  // Sun, 06 Nov 1994 08:49:37 GMT
  DateReader r(s);
  // The weekday must be a known name, but its index is not compared with the date.
  int wd = 0;
  return r.name(kShortDays, wd) && r.literal(", ") && r.digits(2, f.day) && r.literal(" ") &&
         r.name(kMonths, f.month) && r.literal(" ") && r.digits(4, f.year) && r.literal(" ") &&
         r.clock(f.hour, f.minute, f.second) && r.literal(" GMT") && r.atEnd();
}

bool parseRfc850(std::string_view s, Fields& f) {  // Sunday, 06-Nov-94 08:49:37 GMT
  DateReader r(s);
  int wd = 0, yy = 0;
  if (!(r.name(kLongDays, wd) && r.literal(", ") && r.digits(2, f.day) && r.literal("-") &&
        r.name(kMonths, f.month) && r.literal("-") && r.digits(2, yy) && r.literal(" ") &&
        r.clock(f.hour, f.minute, f.second) && r.literal(" GMT") && r.atEnd())) {
    return false;
  }
  // Two-digit years from 69 up belong to the 1900s and the others to the 2000s: 94 gives 1994 and
  // 24 gives 2024.
  f.year = yy >= 69 ? 1900 + yy : 2000 + yy;
  return true;
}

bool parseAsctime(std::string_view s, Fields& f) {  // Sun Nov  6 08:49:37 1994
  DateReader r(s);
  int wd = 0;
  return r.name(kShortDays, wd) && r.literal(" ") && r.name(kMonths, f.month) && r.literal(" ") &&
         r.paddedDay(f.day) && r.literal(" ") && r.clock(f.hour, f.minute, f.second) &&
         r.literal(" ") && r.digits(4, f.year) && r.atEnd();
}

}  // namespace

std::int64_t parseRetryAfter(std::string_view value, core::WallTime now) {
  const std::string_view trimmed = core::trimSpace(value);
  if (trimmed.empty()) return 0;

  std::int64_t secs = 0;
  const char* first = trimmed.data();
  // from_chars does not accept a plus sign, so it is skipped here: "+120" gives 120.
  if (*first == '+') ++first;
  const char* last = trimmed.data() + trimmed.size();
  // from_chars would read a minus sign, so values such as "-5" and "+-5" are kept from it. They
  // then fail the date layouts and give 0.
  if (first != last && *first != '-') {
    auto [end, ec] = std::from_chars(first, last, secs);
    // The number must fill the whole value. "1.5" stops at the dot and an overflowing number sets
    // ec, so both go on to the date layouts and end as 0.
    if (ec == std::errc() && end == last) return secs > 0 ? secs : 0;
  }

  // The three attempts share f. A failed one may leave some fields set, but a successful one
  // assigns all six, so nothing stale gets through.
  Fields f;
  if (!parseImfFixdate(trimmed, f) && !parseRfc850(trimmed, f) && !parseAsctime(trimmed, f)) {
    return 0;
  }
  using namespace std::chrono;
  const year_month_day ymd{year{f.year}, month{static_cast<unsigned>(f.month + 1)},
                           day{static_cast<unsigned>(f.day)}};
  // The layouts check digits, not ranges. This turns down dates such as 31 February and a second
  // of 60, before the sum below could carry them into a later moment.
  if (!ymd.ok() || f.hour > 23 || f.minute > 59 || f.second > 59) return 0;
  const sys_seconds at = sys_days(ymd) + hours(f.hour) + minutes(f.minute) + std::chrono::seconds(f.second);
  // The cast drops fractions, so 29.5 seconds left count as 29; a moment already past gives 0.
  const auto left = duration_cast<std::chrono::seconds>(at - now);
  return left.count() > 0 ? left.count() : 0;
}

}  // namespace velloran::upstream
