// File: app/setting_reader.hpp
//
// The one way start-up reads a setting: Reader looks it up (trimmed, or as
// set), the parsers below turn its text into a value (none when the text is
// not one), and the message functions word a malformed value in the shapes
// start-up has always used. app/settings.cpp is their only user.
//
//   const Reader read(env);
//   if (const std::string v = read.text("VELLORANAPI_UPSTREAM_BURST"); !v.empty()) {
//     const auto burst = core::parseInteger<long long>(v, {.plus = true});
//     if (!burst) return invalid("upstream burst", v);  // "invalid upstream burst: 2.5"
//   }
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "core/text_format.hpp"

namespace velloran::app {

// Reader: the settings of one environment.
class Reader {
 public:
  explicit Reader(const Environment& env) : env_(env) {}
  // Reader::raw(): the value as set; none when unset.
  std::optional<std::string> raw(std::string_view name) const { return env_(name); }
  // Reader::text(): the value trimmed; empty when unset.
  std::string text(std::string_view name) const;

 private:
  const Environment& env_;
};

// parseFloat(): a 64-bit float: decimal or exponent form, hexadecimal form,
// inf, infinity and nan in any case, with an optional sign. Out of range is
// unparsable.
std::optional<double> parseFloat(std::string_view text);

// parseSwitch(): on when exactly "true" or "1", off for anything else.
bool parseSwitch(std::string_view text);

// parseOnOff(): 1, y, yes, true, on or 0, n, no, false, off, in any case.
std::optional<bool> parseOnOff(std::string_view text);

// parseOptionalDuration(): a duration (core::parseDuration), or none for a
// blank or malformed text.
std::optional<core::Duration> parseOptionalDuration(std::string_view text);

// parseList(): the comma-separated items, trimmed, blanks dropped.
std::vector<std::string> parseList(std::string_view text);

// parseThresholds(): a JSON object from product ID to credits. Invalid JSON
// gives none; a member whose name or value is no integer is skipped; a
// value beyond int64 is beyond any balance.
std::map<std::int64_t, std::int64_t> parseThresholds(std::string_view text);

// invalid(): "invalid <what>: <value>", with " (<why>)" when given.
core::Error invalid(std::string_view what, std::string_view value, std::string_view why = {});

// invalidBecause(): "invalid <what>: <the parser's error>".
core::Error invalidBecause(std::string_view what, const core::Error& err);

// invalidValue(): `invalid NAME value "<value>" (expected <expected>)`.
core::Error invalidValue(std::string_view name, std::string_view value, std::string_view expected);

// invalidWant(): `invalid NAME="<value>": want <want>`.
core::Error invalidWant(std::string_view name, std::string_view value, std::string_view want);

// warnDefault(): logs the warning `invalid NAME="<value>"; using default
// <default>` of a setting that falls back to its default.
template <class T>
void warnDefault(std::string_view name, std::string_view value, const T& fallback) {
  core::logf(core::LogLevel::warn, "invalid {}={}; using default {}", name, core::quote(value), fallback);
}

// duration(): a duration setting that stops start-up when malformed
// ("invalid <what>: <the parser's error>").
core::Result<core::Duration> duration(const std::string& text, std::string_view what);

}  // namespace velloran::app
