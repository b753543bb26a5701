#include "core/json_decode.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace velloran::core {

namespace {

namespace json = boost::json;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// isNumberText(): `s` is one JSON number:
// -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
bool isNumberText(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// keepsText(): whether the double `d` read from `text` loses the number:
// out of range, a non-zero number read as 0, or an integer (the parser
// hands integers beyond 64 bits over as doubles). Runs for every double, so
// it stops at the first character that decides.
bool keepsText(double d, std::string_view text) {
  if (!std::isfinite(d)) return true;
  if (d != 0) {
    for (const char c : text) {
      if (c == '.' || c == 'e' || c == 'E') return false;
    }
    return true;  // an integer
  }
  for (const char c : text) {
    if (c == 'e' || c == 'E') return false;
    if (c >= '1' && c <= '9') return true;  // a non-zero mantissa read as 0
  }
  return false;
}

// A byte that is never UTF-8 either, so the writer writes it as U+FFFD just
// as it writes the marker byte: a decoded string that began with the marker
// comes out exactly as before.
constexpr char kMarkerStandIn = '\xFE';

// The handler of boost::json::parser, over the same value_stack, with two
// changes: numbers a double cannot hold become exact-number strings, and a
// string that begins with the marker byte begins with kMarkerStandIn instead.
class ExactHandler {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  json::value_stack st;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t n, json::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t n, json::error_code&) {
    st.push_chars(unmarked(s, n));
    return true;
  }
  bool on_string(json::string_view s, std::size_t n, json::error_code&) {
    st.push_string(unmarked(s, n));
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    number_.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    number_.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, json::string_view s, json::error_code&) {
    std::string_view text(s.data(), s.size());
    if (!number_.empty()) {
      number_.append(text);
      text = number_;
    }
    if (keepsText(d, text)) {
      st.push_chars(json::string_view(&kExactNumberMarker, 1));
      st.push_string(json::string_view(text.data(), text.size()));
    } else {
      st.push_double(d);
    }
    number_.clear();
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // The part `s` of a string whose size so far is `n`, with a marker byte at
  // the very start of the string pushed as kMarkerStandIn.
  json::string_view unmarked(json::string_view s, std::size_t n) {
    if (n != s.size() || s.empty() || s.front() != kExactNumberMarker) return s;
    st.push_chars(json::string_view(&kMarkerStandIn, 1));
    return s.substr(1);
  }

  std::string number_;  // the earlier parts of a number split across writes
};

}  // namespace

std::optional<std::string_view> exactNumberText(std::string_view s) {
  if (!isExactNumber(s)) return std::nullopt;
  s.remove_prefix(1);
  if (!isNumberText(s)) return std::nullopt;
  return s;
}

std::optional<std::int64_t> truncatedInt64(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    const std::uint64_t u = v.get_uint64();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  double d = 0;
  if (v.is_double()) {
    d = v.get_double();
  } else if (const auto text = isExactNumber(v) ? exactNumberText(v.get_string()) : std::nullopt) {
    d = std::strtod(std::string(*text).c_str(), nullptr);  // beyond 64 bits: held at the ends below
  } else {
    return std::nullopt;
  }
  d = std::trunc(d);
  if (std::isnan(d)) return std::nullopt;
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

json::value exactNumber(std::string_view text) {
  json::string s;
  s.reserve(text.size() + 1);
  s.push_back(kExactNumberMarker);
  s.append(text);
  return json::value(std::move(s));
}

Result<json::value> decodeJson(std::string_view text, bool ignoreTrailingText) {
  json::parse_options opts;
  opts.max_depth = kMaxJsonDepth;
  opts.allow_invalid_utf8 = true;
  json::basic_parser<ExactHandler> parser(opts);
  parser.handler().st.reset();
  json::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && !ignoreTrailingText && used < text.size()) ec = json::make_error_code(json::error::extra_data);
  if (ec) return Error::New(ec.message());
  return parser.handler().st.release();
}

}  // namespace velloran::core
