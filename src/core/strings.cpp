/*
 * Trims, folds, splits and joins text without changing its input. Trimming decodes UTF-8 forwards
 * at the front and probes backwards at the end, with isUnicodeSpace() judging the code points on
 * both sides. Trimmed results are views into the caller's text, which must outlive them. Case
 * folding touches ASCII letters alone, so the bytes of multi-byte characters pass through as they
 * are.
 */
#include "core/strings.hpp"

#include "core/utf8.hpp"

namespace velloran::core {

bool isUnicodeSpace(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

// Size of the white-space character that ends at byte `end` (exclusive), or 0.
std::size_t spaceEndingAt(std::string_view s, std::size_t end) {
  // No code point that isUnicodeSpace() accepts lies above U+3000, so three bytes are enough. The
  // decoded size must match the tried length: the last byte of U+0085 (C2 85) is no character by
  // itself, and the two-byte try finds it.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    const Utf8Rune r = decodeUtf8(s, end - len);
    if (r.size == len) return isUnicodeSpace(r.cp) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    const Utf8Rune r = decodeUtf8(s, b);
    // Size 0 marks bytes that do not decode; stopping there keeps them in the result and keeps the
    // loop from standing still.
    if (r.size == 0 || !isUnicodeSpace(r.cp)) break;
    b += r.size;
  }
  std::size_t e = s.size();
  while (e > b) {
    const std::size_t n = spaceEndingAt(s, e);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string toUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool equalsIgnoreCaseAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = s.find(sep, start);
    // The rest after the last separator is a piece even when empty: "a,," gives "a", "" and "".
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string join(const std::vector<std::string>& pieces, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out.append(sep);
    out.append(pieces[i]);
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// Testing single bytes is enough, as neither a blank nor a tab occurs inside a multi-byte UTF-8
// character.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string FirstNonEmpty(std::initializer_list<std::string_view> candidates) {
  for (std::string_view c : candidates) {
    if (!isBlank(c)) return std::string(c);
  }
  return {};
}

}  // namespace velloran::core
