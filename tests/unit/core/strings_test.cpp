#include "core/strings.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace velloran::core {
namespace {

TEST(Strings, FirstNonEmptyKeepsTheCandidateAsGiven) {
  EXPECT_EQ(FirstNonEmpty({"", "  ", " b ", "c"}), " b ");
  EXPECT_EQ(FirstNonEmpty({"", "\t"}), "");
}

TEST(Strings, ParseInteger) {
  const struct {
    const char* text;
    IntegerSyntax syntax;
    std::optional<long long> want;
  } cases[] = {
      {"42", {}, 42},
      {"-7", {}, -7},
      {"+5", {}, std::nullopt},  // a plus sign only where the setting takes one
      {"+5", {.plus = true}, 5},
      {"++5", {.plus = true}, std::nullopt},
      {"+-5", {.plus = true}, std::nullopt},
      {"12abc", {}, std::nullopt},
      {"12abc", {.prefix = true}, 12},
      {"abc", {.prefix = true}, std::nullopt},
      {"", {}, std::nullopt},
      {" 5", {}, std::nullopt},  // the reader trims, the parser does not
      {"9223372036854775808", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseInteger<long long>(c.text, c.syntax), c.want);
  }
  EXPECT_EQ(parseInteger<unsigned long long>("-0"), std::nullopt);  // no sign for an unsigned setting
  EXPECT_EQ(parseInteger<unsigned long long>("18446744073709551615"), std::numeric_limits<unsigned long long>::max());
}

}  // namespace
}  // namespace velloran::core
