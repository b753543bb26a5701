// File: core/hex.hpp
//
// Hexadecimal, the one table of digits: bytes as lower-case hex (digests,
// fingerprints), one byte as a percent-escape (URLs, the OAuth2 page's
// links), and the value of a digit read back. Forms (core/form) escape with
// Boost.URL.
//
//   core::hexEncode("\x01\xAB");            // "01ab"
//   core::appendPercentEscape(out, ' ');    // "%20"
//   core::hexValue('F');                    // 15
#pragma once

#include <string>
#include <string_view>

namespace velloran::core {

inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

// hexEncode(): lower-case hexadecimal, two digits a byte.
std::string hexEncode(std::string_view data);

// appendPercentEscape(): "%XX" for the byte `c`, in upper case.
inline void appendPercentEscape(std::string& out, unsigned char c) {
  const char escape[3] = {'%', kHexUpper[c >> 4], kHexUpper[c & 0xF]};
  out.append(escape, 3);
}

// hexValue(): the value of one hexadecimal digit, either case; -1 for any
// other character. URL percent-escapes and \u escapes read it.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace velloran::core
