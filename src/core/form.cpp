#include "core/form.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/string_token.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <algorithm>

namespace velloran::core {

namespace {

namespace urls = boost::urls;

// formOpts(): a blank is "+" both ways; escapes are written in upper case.
urls::encoding_opts formOpts() {
  urls::encoding_opts opts;
  opts.space_as_plus = true;
  return opts;
}

// unescape(): `s` with "+" as a blank and %XX as a byte; Boost.URL checks
// every escape (two hexadecimal digits, either case) before anything is
// decoded. A piece with no escape (most of an upstream query) is copied with
// its "+" mapped: Boost.URL's decoding pass is out of line and, on such
// short pieces, cost the lenient parse of an upstream query about a tenth.
Result<std::string> unescape(std::string_view s) {
  const auto checked = urls::make_pct_string_view(s);
  if (!checked) return Error::New("invalid URL escape");
  if (checked->decoded_size() == s.size()) {
    std::string out(s);
    std::replace(out.begin(), out.end(), '+', ' ');
    return out;
  }
  return checked->decode(formOpts());
}

// appendEscaped(): `s` onto `out`, unreserved characters (RFC 3986) kept,
// a blank as "+", every other byte %XX.
void appendEscaped(std::string& out, std::string_view s) {
  urls::encode(s, urls::unreserved_chars, formOpts(), urls::string_token::append_to(out));
}

// parse(): the pairs; bad pieces are an error, or skipped when `lenient`.
Result<FormValues> parse(std::string_view text, bool lenient) {
  FormValues out;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    if (piece.find(';') != std::string_view::npos) {
      if (lenient) continue;
      return Error::New("invalid semicolon separator in query");
    }
    const std::size_t eq = piece.find('=');
    auto key = unescape(piece.substr(0, eq));
    auto value = unescape(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (!key || !value) {
      if (lenient) continue;
      return key ? value.error() : key.error();
    }
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace

Result<FormValues> parseForm(std::string_view text) { return parse(text, false); }

FormValues parseQueryLenient(std::string_view text) { return *parse(text, true); }

std::string firstValue(const FormValues& values, std::string_view key) {
  for (const auto& [k, v] : values) {
    if (k == key) return v;
  }
  return "";
}

bool hasKey(const FormValues& values, std::string_view key) {
  return std::any_of(values.begin(), values.end(), [key](const auto& kv) { return kv.first == key; });
}

void setValue(FormValues& values, std::string_view key, std::string value) {
  std::erase_if(values, [key](const auto& kv) { return kv.first == key; });
  values.emplace_back(std::string(key), std::move(value));
}

std::string queryEscape(std::string_view s) {
  std::string out;
  appendEscaped(out, s);
  return out;
}

std::string encodeQuery(FormValues values) {
  std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    appendEscaped(out, k);
    out += '=';
    appendEscaped(out, v);
  }
  return out;
}

}  // namespace velloran::core
