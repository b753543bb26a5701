/*
 * Converts between bytes and code points under strict UTF-8 rules. The decoder signals a fault by
 * size 0 instead of an error, and the string functions built on it treat that as one bad byte and
 * step past it, so their loops advance on broken input too. No state is kept between calls.
 */
#include "core/utf8.hpp"

#include <algorithm>

namespace velloran::core {

Utf8Rune decodeUtf8(std::string_view s, std::size_t i) noexcept {
  const std::size_t n = s.size();
  if (i >= n) return {};
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= n) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // C0 and C1 could only begin overlong forms, so the range starts at C2. C3 A9 gives (3 << 6) |
  // 0x29 = U+00E9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 < 0) return {};
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int c1 = cont(1), c2 = cont(2);
    if (c1 < 0 || c2 < 0) return {};
    const char32_t cp = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
    // E0 80 80 would decode to 0, which is overlong, and ED A0 80 to the surrogate D800.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
    return {cp, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return {};
    const char32_t cp = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
    // F4 90 80 80 passes the lead byte test but gives 0x110000, above the last code point.
    if (cp < 0x10000 || cp > 0x10FFFF) return {};
    return {cp, 4};
  }
  return {};
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Rune r = decodeUtf8(s, i);
    if (r.size == 0) {
      // Each bad byte grows to three, so the output can exceed the reservation.
      appendUtf8(out, 0xFFFD);
      ++i;
    } else {
      out.append(s.data() + i, r.size);
      i += r.size;
    }
  }
  return out;
}

std::string_view utf8Prefix(std::string_view s, std::size_t maxBytes) noexcept {
  if (s.size() <= maxBytes) return s;
  std::size_t end = 0;
  while (end < s.size()) {
    // Size 0 counts as 1, or the loop would never end. For sizes 1, 3, 3 and a limit of 5, the cut
    // falls at 4.
    const std::size_t size = std::max<std::size_t>(decodeUtf8(s, end).size, 1);
    if (end + size > maxBytes) break;
    end += size;
  }
  return s.substr(0, end);
}

}  // namespace velloran::core
