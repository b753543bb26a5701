// File: args/validation.hpp
//
// The argument checks that all tools share, with their exact texts.
//
//   if (auto err = args::ValidateEnum("mode", args.mode, kModes)) return err;
//   // "mode must be one of: [fast full], got: quick"
//
// A `ValidationError` is recognised with core::as<ValidationError>; two of
// them are the same error under core::is when their Type and Field agree.
// Every one is BadArguments.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace velloran::args {

// What was given or allowed, printed in its plain form; a list prints as
// "[a b c]".
using ValidationValue = std::variant<std::monostate, std::string, long long, std::vector<std::string>>;

std::string formatValidationValue(const ValidationValue& v);

struct ValidationError {
  std::string Type{};       // "enum", "range", "required", "max_items", "array_empty", ...
  std::string Field{};      // the parameter name as the client wrote it
  ValidationValue Value{};  // what was given
  ValidationValue Expected{};
  std::string Condition{};  // for "conditional_required"

  std::string text() const;
  bool is(const core::Error& target) const;
  core::Category category() const { return core::Category::BadArguments; }
};

// Makers for each type, as errors.
core::Error NewValidationError(ValidationError v);
core::Error NewRangeError(std::string_view field, long long value, long long min, long long max);
core::Error NewRequiredError(std::string_view field);
core::Error NewArrayEmptyError(std::string_view field);
core::Error NewConditionalRequiredError(std::string_view field, std::string_view condition);
core::Error NewMaxItemsError(std::string_view field, long long count, long long max);

// ValidateEnum(): empty value: "required"; a value equal to an allowed entry
// ignoring case passes; otherwise "enum" with the value as written.
core::Error ValidateEnum(std::string_view field, std::string_view value,
                         std::span<const std::string_view> allowed);

// ValidateIntRange(): absent passes; below min or above max: a range error.
core::Error ValidateIntRange(std::string_view field, std::optional<long long> value, long long min,
                             long long max);

// ValidateDateFormat(): absent passes; otherwise the text must be a real
// calendar date written YYYY-MM-DD.
core::Error ValidateDateFormat(std::string_view field, const std::optional<std::string>& value);

// ValidateCommaSeparatedMaxItems(): empty passes; more than `max` pieces fails.
core::Error ValidateCommaSeparatedMaxItems(std::string_view field, std::string_view value,
                                           long long max);

// CommaSeparatedStringToSlice(): empty (or absent, passed as empty): no
// pieces; otherwise every piece between commas, trimmed; empty pieces stay.
std::vector<std::string> CommaSeparatedStringToSlice(std::string_view value);

}  // namespace velloran::args
