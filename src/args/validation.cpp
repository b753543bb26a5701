/*
 * Checks single tool arguments and reports the first rule broken as a ValidationError, or an empty
 * error when the value passes. The checks build their errors through the maker functions, which
 * store a Type string and the raw values; the message is composed only when text() is called. The
 * Type strings are therefore a contract between the makers and text(): one that text() does not
 * know falls back to a generic message.
 */
#include "args/validation.hpp"

#include "core/strings.hpp"
#include "core/text_format.hpp"

namespace velloran::args {

std::string formatValidationValue(const ValidationValue& v) {
  // std::visit must find an overload for each alternative, so a type added to ValidationValue that
  // none of these accepts stops the build.
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(long long n) const { return std::to_string(n); }
    std::string operator()(const std::vector<std::string>& l) const { return core::formatList(l); }
  };
  return std::visit(Visitor{}, v);
}

std::string ValidationError::text() const {
  // Both are lambdas so that a value is formatted only in the branches that print it.
  const auto value = [this] { return formatValidationValue(Value); };
  const auto expected = [this] { return formatValidationValue(Expected); };
  if (Type == "enum") return Field + " must be one of: " + expected() + ", got: " + value();
  // Expected already holds both bounds as one string, so field "limit" with bounds 1 and 10 and
  // value 50 reads "limit must be between 1 and 10, got: 50".
  if (Type == "range") return Field + " must be between " + expected() + ", got: " + value();
  if (Type == "required") return core::quote(Field) + " is required and cannot be empty";
  if (Type == "max_items") return Field + " can have at most " + expected() + " items, got: " + value();
  if (Type == "array_empty") return Field + " is required and must contain at least one search term";
  if (Type == "date_format") return Field + " must be in YYYY-MM-DD format, got: " + value();
  if (Type == "conditional_required") return Field + " is required when " + Condition;
  return "validation error: " + Field;
}

// Value, Expected and Condition are left out of the comparison: two range errors on "limit", one
// for 0 and one for 50, count as the same error. A target with another payload type gives a null
// pointer and no match.
bool ValidationError::is(const core::Error& target) const {
  const auto* other = target.payload<ValidationError>();
  return other && other->Type == Type && other->Field == Field;
}

core::Error NewValidationError(ValidationError v) { return core::Error::Of(std::move(v)); }

core::Error NewRangeError(std::string_view field, long long value, long long min, long long max) {
  return NewValidationError({.Type = "range",
                             .Field = std::string(field),
                             .Value = value,
                             .Expected = std::to_string(min) + " and " + std::to_string(max)});
}

core::Error NewRequiredError(std::string_view field) {
  return NewValidationError({.Type = "required", .Field = std::string(field)});
}

core::Error NewArrayEmptyError(std::string_view field) {
  return NewValidationError({.Type = "array_empty", .Field = std::string(field)});
}

core::Error NewConditionalRequiredError(std::string_view field, std::string_view condition) {
  return NewValidationError({.Type = "conditional_required",
                             .Field = std::string(field),
                             .Condition = std::string(condition)});
}

core::Error NewMaxItemsError(std::string_view field, long long count, long long max) {
  return NewValidationError(
      {.Type = "max_items", .Field = std::string(field), .Value = count, .Expected = max});
}

core::Error ValidateEnum(std::string_view field, std::string_view value,
                         std::span<const std::string_view> allowed) {
  // Tested before the list, so an empty value is reported as missing even if the list held an
  // empty entry.
  if (value.empty()) return NewRequiredError(field);
  for (std::string_view a : allowed) {
    if (core::equalsIgnoreCaseAscii(a, value)) return {};
  }
  // The allowed names are copied into owned strings, so the error can outlive the views it was
  // built from.
  return NewValidationError({.Type = "enum",
                             .Field = std::string(field),
                             .Value = std::string(value),
                             .Expected = std::vector<std::string>(allowed.begin(), allowed.end())});
}

core::Error ValidateIntRange(std::string_view field, std::optional<long long> value, long long min,
                             long long max) {
  if (!value) return {};
  // Both bounds are inclusive: with 1 to 10, the values 1 and 10 pass while 0 and 11 fail.
  if (*value < min || *value > max) return NewRangeError(field, *value, min, max);
  return {};
}

namespace {

// Century years are leap only when divisible by 400: 2000 is, 1900 is not.
bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool isCalendarDate(std::string_view s) {
  // The exact length comes first because it keeps the fixed indexes used below within the text.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  // Positions 4 and 7 are skipped, being the dashes. Checking digits here lets the arithmetic
  // below treat each character as 0 to 9, and rules out signs and spaces.
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  const int y = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  const int m = (s[5] - '0') * 10 + (s[6] - '0');
  const int d = (s[8] - '0') * 10 + (s[9] - '0');
  // The month must be known to be 1 to 12 before it indexes kDays.
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // For 2024-02-29 the last day is 29 and the date passes; for 2023-02-29 it is 28 and the date
  // fails.
  const int last = (m == 2 && isLeap(y)) ? 29 : kDays[m - 1];
  return d <= last;
}

}  // namespace

core::Error ValidateDateFormat(std::string_view field, const std::optional<std::string>& value) {
  if (!value) return {};
  if (isCalendarDate(*value)) return {};
  return NewValidationError(
      {.Type = "date_format", .Field = std::string(field), .Value = *value});
}

core::Error ValidateCommaSeparatedMaxItems(std::string_view field, std::string_view value,
                                           long long max) {
  if (value.empty()) return {};
  // Counts with the same splitter that produces the list, so empty pieces count too: "a,,b" is 3
  // items and fails a max of 2.
  const auto count = static_cast<long long>(CommaSeparatedStringToSlice(value).size());
  if (count > max) return NewMaxItemsError(field, count, max);
  return {};
}

std::vector<std::string> CommaSeparatedStringToSlice(std::string_view value) {
  std::vector<std::string> out;
  if (value.empty()) return out;
  for (const std::string& piece : core::split(value, ',')) {
    out.emplace_back(core::trimSpace(piece));
  }
  return out;
}

}  // namespace velloran::args
