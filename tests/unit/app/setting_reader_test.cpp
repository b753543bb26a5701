// The parsers and the message shapes every setting is read with.
#include "app/setting_reader.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace velloran::app {
namespace {

TEST(SettingParsers, Integers) {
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

TEST(SettingParsers, OthersAndMessages) {
  EXPECT_EQ(parseFloat("2.5"), 2.5);
  EXPECT_EQ(parseFloat("0x1p-2"), 0.25);
  EXPECT_EQ(parseFloat("1e400"), std::nullopt);
  EXPECT_TRUE(parseSwitch("1"));
  EXPECT_FALSE(parseSwitch("TRUE"));
  EXPECT_EQ(parseOnOff("Yes"), true);
  EXPECT_EQ(parseOnOff("OFF"), false);
  EXPECT_EQ(parseOnOff("maybe"), std::nullopt);
  EXPECT_EQ(parseOptionalDuration("1m30s"), core::Duration(std::chrono::seconds(90)));
  EXPECT_EQ(parseOptionalDuration("5 minutes"), std::nullopt);
  EXPECT_EQ(parseList(" a,, b ,"), (std::vector<std::string>{"a", "b"}));

  EXPECT_EQ(invalid("upstream burst", "2.5").text(), "invalid upstream burst: 2.5");
  EXPECT_EQ(invalid("upstream burst", "-2", "must not be negative").text(),
            "invalid upstream burst: -2 (must not be negative)");
  EXPECT_EQ(invalidBecause("VELLORANAPI_REDIS_URL", core::Error::New("bad")).text(), "invalid VELLORANAPI_REDIS_URL: bad");
  EXPECT_EQ(invalidValue("VELLORANAPI_LOG_FORMAT", "xml", "text/json").text(),
            R"(invalid VELLORANAPI_LOG_FORMAT value "xml" (expected text/json))");
  EXPECT_EQ(invalidWant("VELLORANAPI_HTTP_BIND", "x", "one IP address").text(),
            R"(invalid VELLORANAPI_HTTP_BIND="x": want one IP address)");
}

}  // namespace
}  // namespace velloran::app
