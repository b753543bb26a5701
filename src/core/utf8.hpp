// File: core/utf8.hpp
//
// Minimal UTF-8 decoding and encoding with the strict rules of the JSON
// writer and the text cleaners: no overlong forms, no surrogates, nothing
// above U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velloran::core {

struct Utf8Rune {
  char32_t cp = 0;
  std::size_t size = 0;  // 0: the bytes at the position are not valid UTF-8
};

// decodeUtf8(): the code point that starts at byte `i` of `s`.
Utf8Rune decodeUtf8(std::string_view s, std::size_t i) noexcept;

// appendUtf8(): appends the encoding of `cp` (U+FFFD for invalid code points).
void appendUtf8(std::string& out, char32_t cp);

// toValidUtf8(): `s` with every invalid byte replaced by U+FFFD.
std::string toValidUtf8(std::string_view s);

// utf8Prefix(): the longest start of `s` of at most `maxBytes` bytes that
// ends between two characters (an invalid byte counts as one character), so
// a cut text never ends in half a character.
std::string_view utf8Prefix(std::string_view s, std::size_t maxBytes) noexcept;

// isHiddenCharacter(): what text from outside sources may carry to steer a
// reader unseen: control characters other than tab and line feed, DEL,
// bidirectional and zero-width marks, the byte-order mark and tags.
constexpr bool isHiddenCharacter(char32_t cp) noexcept {
  if (cp < 0x20) return cp != '\t' && cp != '\n';
  if (cp < 0x7F) return false;
  return cp == 0x7F || cp == 0x061C || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
         cp == 0x2060 || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF || (cp >= 0xE0000 && cp <= 0xE007F);
}

}  // namespace velloran::core
