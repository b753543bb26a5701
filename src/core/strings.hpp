// File: core/strings.hpp
//
// Small text helpers. Trimming follows Unicode white space (the ASCII blanks,
// U+0085, U+00A0 and the Unicode space separators), as the settings and tool
// arguments are trimmed.
#pragma once

#include <charconv>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace velloran::core {

// isUnicodeSpace(): whether `cp` is white space.
bool isUnicodeSpace(char32_t cp);

// trimSpace(): `s` without leading and trailing white space.
std::string_view trimSpace(std::string_view s);

// trimBlanks(): `s` without leading and trailing blanks and tabs, the white
// space HTTP allows around a header value (trimSpace also takes other
// Unicode spaces, which a header value may hold as its own).
std::string_view trimBlanks(std::string_view s);

// isBlank(): true when `s` is empty after trimming.
inline bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

// FirstNonEmpty(): the first candidate whose trimmed form is not empty,
// returned as given (untrimmed); empty when there is none.
std::string FirstNonEmpty(std::initializer_list<std::string_view> candidates);

std::string toLowerAscii(std::string_view s);
std::string toUpperAscii(std::string_view s);
bool equalsIgnoreCaseAscii(std::string_view a, std::string_view b);

// split(): the pieces between every `sep`; "" gives one empty piece.
std::vector<std::string> split(std::string_view s, char sep);

// join(): the pieces with `sep` between them.
std::string join(const std::vector<std::string>& pieces, std::string_view sep);

bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);

// IntegerSyntax: what a decimal integer may have around its digits.
struct IntegerSyntax {
  bool plus = false;    // a leading "+"
  bool prefix = false;  // the number may be followed by anything, which is ignored
};

// parseInteger(): a decimal integer of type T, with a leading "-" when T is
// signed; no blanks, and out of range is unparsable.
template <class T>
std::optional<T> parseInteger(std::string_view text, IntegerSyntax syntax = {}) {
  std::string_view s = text;
  if (syntax.plus && !s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || (s.size() != text.size() && s.front() == '-')) return std::nullopt;
  T n{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || (!syntax.prefix && end != s.data() + s.size())) return std::nullopt;
  return n;
}

}  // namespace velloran::core
