#include "core/text_format.hpp"

#include <gtest/gtest.h>

namespace velloran::core {
namespace {

using namespace std::chrono_literals;

TEST(Quote, Escapes) {
  const std::pair<std::string, const char*> cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\a\v", R"("\n\t\a\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {std::string("\xff", 1), R"("\xff")"},
      {"caf\u00e9", "\"caf\u00e9\""},
      {"a\u200bb", R"("a\u200bb")"},
      {"\u00a0", R"("\u00a0")"},
      {"\U000E0041", R"("\U000e0041")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want) << want;
}

TEST(FormatList, BracketsAndBlanks) {
  EXPECT_EQ(formatList({"fast", "full"}), "[fast full]");
  EXPECT_EQ(formatList({}), "[]");
  EXPECT_EQ(quoteList({"whois", "x y"}), R"(["whois" "x y"])");
}

TEST(Duration, Format) {
  const std::pair<Duration, const char*> cases[] = {
      {0s, "0s"},      {12ms, "12ms"},  {1500ms, "1.5s"},          {10min, "10m0s"},
      {24h, "24h0m0s"}, {90s, "1m30s"}, {1us, "1\u00b5s"},          {5ns, "5ns"},
      {-2s, "-2s"},    {1h + 1ns, "1h0m0.000000001s"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(formatDuration(in), want);
}

TEST(Duration, Parse) {
  const std::pair<const char*, Duration> good[] = {
      {"30s", 30s}, {"1m30s", 90s}, {"1.5h", 90min}, {"0", 0s}, {"-1s", -1s},
      {"+2ms", 2ms}, {"10m0s", 10min}, {"1\u00b5s", 1us}, {"1us", 1us}, {".5s", 500ms},
  };
  for (const auto& [in, want] : good) {
    auto d = parseDuration(in);
    ASSERT_TRUE(d.ok()) << in << ": " << d.error().text();
    EXPECT_EQ(*d, want) << in;
  }
  const std::pair<const char*, const char*> bad[] = {
      {"30", R"(time: missing unit in duration "30")"},
      {"abc", R"(time: invalid duration "abc")"},
      {"", R"(time: invalid duration "")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"9999999999999h", R"(time: invalid duration "9999999999999h")"},
      {".s", R"(time: invalid duration ".s")"},
  };
  for (const auto& [in, want] : bad) {
    auto d = parseDuration(in);
    ASSERT_FALSE(d.ok()) << in;
    EXPECT_EQ(d.error().text(), want);
  }
  for (Duration d : std::initializer_list<Duration>{0s, 12ms, 1500ms, 10min, 24h, 90s, 1us}) {
    EXPECT_EQ(*parseDuration(formatDuration(d)), d);
  }
}

TEST(FormatFloat, ShortestG) {
  const std::pair<double, const char*> cases[] = {
      {0, "0"}, {1, "1"}, {0.5, "0.5"}, {123456, "123456"}, {1e6, "1e+06"},
      {1234567, "1.234567e+06"}, {0.0001, "0.0001"}, {0.00001, "1e-05"}, {-2.25, "-2.25"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(formatFloat(in), want);
  EXPECT_EQ(formatFloat(1.0 / 0.0), "+Inf");
}

}  // namespace
}  // namespace velloran::core
