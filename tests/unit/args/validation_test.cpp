#include "args/validation.hpp"

#include <gtest/gtest.h>

#include <array>

#include "args/errors.hpp"

namespace velloran::args {
namespace {

constexpr std::array<std::string_view, 2> kModes{"fast", "full"};

struct Case {
  const char* name;
  core::Error err;
  const char* wantType;  // "" means no error
  const char* wantText;
};

TEST(Validation, DocumentedTexts) {
  const Case cases[] = {
      {"enum ignores case", ValidateEnum("mode", "FULL", kModes), "", ""},
      {"enum outside", ValidateEnum("mode", "quick", kModes), "enum",
       "mode must be one of: [fast full], got: quick"},
      {"enum empty", ValidateEnum("mode", "", kModes), "required",
       R"("mode" is required and cannot be empty)"},
      {"range below", ValidateIntRange("limit", 0, 1, 100), "range",
       "limit must be between 1 and 100, got: 0"},
      {"range absent", ValidateIntRange("limit", std::nullopt, 1, 100), "", ""},
      {"range edge", ValidateIntRange("limit", 100, 1, 100), "", ""},
      {"date ok", ValidateDateFormat("since", std::string("2024-02-29")), "", ""},
      {"date no such day", ValidateDateFormat("since", std::string("2023-02-30")), "date_format",
       "since must be in YYYY-MM-DD format, got: 2023-02-30"},
      {"date one-digit month", ValidateDateFormat("since", std::string("2023-2-03")), "date_format",
       "since must be in YYYY-MM-DD format, got: 2023-2-03"},
      {"date empty", ValidateDateFormat("since", std::string()), "date_format",
       "since must be in YYYY-MM-DD format, got: "},
      {"date absent", ValidateDateFormat("since", std::nullopt), "", ""},
      {"max items", ValidateCommaSeparatedMaxItems("domains", "a,b,c", 2), "max_items",
       "domains can have at most 2 items, got: 3"},
      {"max items empty", ValidateCommaSeparatedMaxItems("domains", "", 2), "", ""},
      {"array empty", NewArrayEmptyError("terms"), "array_empty",
       "terms is required and must contain at least one search term"},
      {"conditional", NewConditionalRequiredError("ip", "mode is ip"), "conditional_required",
       "ip is required when mode is ip"},
      {"other type", NewValidationError({.Type = "odd", .Field = "x"}), "odd", "validation error: x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.wantType == '\0') {
      EXPECT_FALSE(c.err) << c.err.text();
      continue;
    }
    const auto* v = core::as<ValidationError>(c.err);
    ASSERT_NE(v, nullptr) << c.err.text();
    EXPECT_EQ(v->Type, c.wantType);
    EXPECT_EQ(c.err.text(), c.wantText);
  }
}

TEST(Validation, SameTypeAndFieldAreTheSameError) {
  const core::Error a = NewRangeError("limit", 0, 1, 100);
  const core::Error b = core::Wrap("validation failed", NewRangeError("limit", 500, 1, 100));
  EXPECT_TRUE(core::is(b, a));
  EXPECT_FALSE(core::is(NewRangeError("offset", 0, 1, 100), a));
  EXPECT_FALSE(core::is(NewRequiredError("limit"), a));
}

TEST(Validation, CommaSeparatedPieces) {
  EXPECT_EQ(CommaSeparatedStringToSlice("a,,b"),
            (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(CommaSeparatedStringToSlice(" "), (std::vector<std::string>{""}));
  EXPECT_EQ(CommaSeparatedStringToSlice(" x , y"), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(CommaSeparatedStringToSlice("").empty());
}

TEST(ArgErrors, UnmarshalErrorsBecomeTheSentinel) {
  const core::Error syntax = core::Error::Of(JSONSyntaxError{"unexpected end of JSON input"});
  EXPECT_EQ(ParseJSONUnmarshalError(core::Wrap("a", core::Wrap("b", syntax))), errInvalidInput());
  const core::Error other = core::Error::New("boom");
  EXPECT_EQ(ParseJSONUnmarshalError(other), other);
  EXPECT_FALSE(ParseJSONUnmarshalError(core::Error()));
}

}  // namespace
}  // namespace velloran::args
