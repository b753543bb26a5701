// File: core/hex.hpp
//
// hexValue(): the value of one hexadecimal digit, either case; -1 for any
// other character. Percent-escapes, \u escapes and form fields read it.
#pragma once

namespace velloran::core {

constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace velloran::core
