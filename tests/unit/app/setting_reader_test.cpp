// The parsers and the message shapes every setting is read with.
#include "app/setting_reader.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace velloran::app {
namespace {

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
