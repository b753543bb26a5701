/*
 * Turns the text of start-up variables into typed values and words the errors for text that does
 * not parse. Reader fetches a value through the Environment function it was built on, and the
 * caller hands that text to a parser. The parsers hold no state and log nothing: they answer with
 * none, false or an empty container, and the caller decides whether that stops start-up.
 */
#include "app/setting_reader.hpp"

#include <boost/json/value.hpp>
#include <charconv>
#include <limits>
#include <system_error>

#include "core/json_decode.hpp"
#include "core/strings.hpp"

namespace velloran::app {

std::string Reader::text(std::string_view name) const {
  const auto v = env_(name);
  return v ? std::string(core::trimSpace(*v)) : std::string();
}

std::optional<double> parseFloat(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::chars_format fmt = std::chars_format::general;
  // std::from_chars does not accept a 0x prefix, so it is cut off here and the hex format chosen
  // instead. A bare "0x" is too short for this branch; the general format then reads the 0, stops
  // at the x and fails the end check below.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    fmt = std::chars_format::hex;
  }
  // from_chars takes a minus sign of its own, so without this check "--1" would come out as 1 and
  // "0x-1" as -1.
  if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, fmt);
  // The whole text has to be used up: "2.5x" parses as 2.5 but ends before the x, and so gives
  // none.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return neg ? -v : v;
}

bool parseSwitch(std::string_view text) { return text == "true" || text == "1"; }

std::optional<bool> parseOnOff(std::string_view text) {
  const std::string lower = core::toLowerAscii(text);
  if (lower == "1" || lower == "y" || lower == "yes" || lower == "true" || lower == "on") return true;
  if (lower == "0" || lower == "n" || lower == "no" || lower == "false" || lower == "off") return false;
  return std::nullopt;
}

std::optional<core::Duration> parseOptionalDuration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto d = core::parseDuration(text);
  if (!d) return std::nullopt;
  return *d;
}

std::vector<std::string> parseList(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& piece : core::split(text, ',')) {
    const std::string_view item = core::trimSpace(piece);
    if (!item.empty()) out.emplace_back(item);
  }
  return out;
}

std::map<std::int64_t, std::int64_t> parseThresholds(std::string_view text) {
  std::map<std::int64_t, std::int64_t> out;
  auto doc = core::decodeJson(text);
  if (!doc || !doc->is_object()) return out;
  for (const auto& member : doc->get_object()) {
    // Two member names that parse to the same ID share one entry, and the later member's value
    // stays.
    const auto id = core::parseInteger<std::int64_t>(member.key());
    if (!id) continue;
    const boost::json::value& v = member.value();
    if (v.is_int64()) {
      out[*id] = v.get_int64();
    } else if (v.is_uint64()) {
      // An unsigned value too large for int64 is clamped, so 9223372036854775808 becomes
      // 9223372036854775807. A number held as a double, such as 2.5, matches neither branch and is
      // skipped.
      out[*id] = std::numeric_limits<std::int64_t>::max();
    }
  }
  return out;
}

core::Error invalid(std::string_view what, std::string_view value, std::string_view why) {
  std::string text = "invalid " + std::string(what) + ": " + std::string(value);
  if (!why.empty()) text += " (" + std::string(why) + ")";
  return core::Error::New(text);
}

core::Error invalidBecause(std::string_view what, const core::Error& err) {
  return core::Wrap("invalid " + std::string(what), err);
}

core::Error invalidValue(std::string_view name, std::string_view value, std::string_view expected) {
  return core::Error::New("invalid " + std::string(name) + " value " + core::quote(value) + " (expected " +
                          std::string(expected) + ")");
}

core::Error invalidWant(std::string_view name, std::string_view value, std::string_view want) {
  return core::Error::New("invalid " + std::string(name) + "=" + core::quote(value) + ": want " + std::string(want));
}

core::Result<core::Duration> duration(const std::string& text, std::string_view what) {
  auto d = core::parseDuration(text);
  if (!d) return invalidBecause(what, d.error());
  return *d;
}

}  // namespace velloran::app
