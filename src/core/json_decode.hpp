// File: core/json_decode.hpp
//
// decodeJson: how the server reads JSON that comes from outside (upstream
// answers and error bodies), and the one nesting limit every parse of outside
// JSON uses.
//
//   auto v = core::decodeJson(R"({"big":1e400,"id":123456789012345678901234567890})");
//   core::toJson(*v);   // {"big":1e400,"id":123456789012345678901234567890}
//
// A number a double cannot hold (beyond its range, a non-zero number that
// would become 0, or an integer beyond 64 bits) keeps its exact text: it is
// stored as a string value that begins with kExactNumberMarker (0xFF), a
// byte no decoded string begins with: a decoded string that begins with that
// invalid UTF-8 byte begins with 0xFE instead, another byte that is never
// UTF-8, which the writer writes as U+FFFD just the same, so no output
// changes. JsonWriter::value() writes an exact number as the bare number.
// Code that reads a decoded member as a string checks isExactNumber() first.
// Integers up to 64 bits stay int64/uint64 values; other numbers are doubles.
//
// transcodeJson reads the same way but builds nothing: it writes what
// decoding and then JsonWriter::value() would write, for an answer that is
// only passed on (JsonWriter::transcoded).
#pragma once

#include <boost/json/string.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace velloran::core {

// isJsonSpace(): the white space JSON allows between tokens.
constexpr bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// kMaxJsonDepth: the nesting limit of every parse of outside JSON; a pass
// that only checks JSON never uses a smaller one than the decoder.
inline constexpr std::size_t kMaxJsonDepth = 1000;

// kExactNumberMarker: the first byte of a string value that holds a number's
// exact text.
inline constexpr char kExactNumberMarker = '\xFF';

// isExactNumber(): whether `s` holds a number's exact text.
inline bool isExactNumber(std::string_view s) { return !s.empty() && s.front() == kExactNumberMarker; }
inline bool isExactNumber(const boost::json::string& s) { return isExactNumber(std::string_view(s)); }
inline bool isExactNumber(const boost::json::value& v) {
  const auto* s = v.if_string();
  return s != nullptr && isExactNumber(std::string_view(*s));
}

// exactNumberText(): the number text of an exact-number value, when it is
// one and the text is a valid JSON number.
std::optional<std::string_view> exactNumberText(std::string_view s);

// truncatedInt64(): a number (an exact number too) cut toward zero and held
// within the 64-bit range; nothing for a value that is not a number.
std::optional<std::int64_t> truncatedInt64(const boost::json::value& v);

// exactNumber(): a value holding `text` as an exact number.
boost::json::value exactNumber(std::string_view text);

// decodeJson(): one JSON value from `text`, nested at most kMaxJsonDepth
// deep, invalid UTF-8 in strings accepted (written back as U+FFFD). Text
// after the value is an error unless `ignoreTrailingText`. The error's text
// is the parser's ("syntax error", "incomplete JSON", ...). The value's
// memory comes from `sp` (the default heap when empty).
Result<boost::json::value> decodeJson(std::string_view text, bool ignoreTrailingText = false,
                                      boost::json::storage_ptr sp = {});

// JsonRename: a member name that is written as another, at every depth.
struct JsonRename {
  std::string_view from, to;
};

struct TranscodeOptions {
  bool ignoreTrailingText = false;
  bool dropHidden = false;    // hidden characters left out (JsonWriter::Hidden::Drop)
  bool wrapNonObject = false;  // a value that is not an object is written as {"result": value}
  // Applied in order to each object, as core::keyreplace::InPlace does: a
  // member named `from` is written as `to`, replacing a member of that name.
  std::span<const JsonRename> renames;
};

// transcodeJson(): appends to `out` the bytes that decoding `text`
// (decodeJson), wrapping and renaming as `options` say, and writing the
// value with JsonWriter would append, without building the value: objects
// with their keys sorted (the last of duplicate keys kept), exact numbers as
// their text. The error is decodeJson's; `out` is then left with what was
// appended so far, for the caller to cut.
Error transcodeJson(std::string_view text, std::string& out, const TranscodeOptions& options);

}  // namespace velloran::core
