#include "core/form.hpp"
#include "core/hex.hpp"

#include <algorithm>

namespace velloran::core {

namespace {

Result<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      const int hi = i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return Error::New("invalid URL escape");
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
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

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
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
  out.reserve(s.size());
  for (const unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendPercentEscape(out, c);
    }
  }
  return out;
}

std::string encodeQuery(FormValues values) {
  std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += queryEscape(k) + "=" + queryEscape(v);
  }
  return out;
}

}  // namespace velloran::core
