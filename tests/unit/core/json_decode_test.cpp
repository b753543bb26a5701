#include "core/json_decode.hpp"

#include <gtest/gtest.h>

#include "core/json_writer.hpp"

namespace velloran::core {
namespace {

struct RoundTrip {
  const char* name;
  std::string in;    // an upstream answer
  std::string want;  // what the server writes
};

// Decoded, then written: no number is lost or rounded into another value.
TEST(DecodeJson, NumbersKeepTheirValue) {
  const RoundTrip cases[] = {
      {"beyond the double range", R"({"n":1e400})", R"({"n":1e400})"},
      {"negative beyond the range", "[-1e400,1E+400]", "[-1e400,1E+400]"},
      {"integer beyond 64 bits", "123456789012345678901234567890", "123456789012345678901234567890"},
      {"negative integer beyond 64 bits", "[-9223372036854775809]", "[-9223372036854775809]"},
      {"non-zero below the range", "[1e-400,0.0,0e-400]", "[1e-400,0,0]"},
      {"largest 64-bit integers stay numbers", "[18446744073709551615,-9223372036854775808]",
       "[18446744073709551615,-9223372036854775808]"},
      {"ordinary doubles", "[1.5,1e2,0.1,1e21]", "[1.5,100,0.1,1e+21]"},
      // A decoded string never passes for an exact number: one that begins
      // with the marker byte begins with U+FFFD, as the writer writes it.
      {"string that starts with 0xFF", "[\"\xFF" "abc\"]", R"(["\ufffdabc"])"},
      {"string that spells a marked number", "[\"\xFF" "1e400\"]", R"(["\ufffd1e400"])"},
      {"0xFF before an escape", "[\"\xFF\\n1\"]", R"(["\ufffd\n1"])"},
      {"0xFF inside a string", "[\"a\xFF" "1\"]", R"(["a\ufffd1"])"},
      {"0xFF at the start of a key", "{\"\xFF" "1\":1}", R"({"\ufffd1":1})"},
  };
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = decodeJson(c.in);
    ASSERT_TRUE(v.ok()) << v.error().text();
    EXPECT_EQ(toJson(*v), c.want);
  }
}

TEST(DecodeJson, ExactNumbersAreRecognised) {
  auto v = decodeJson(R"({"big":1e400,"small":1,"text":"1e400"})");
  ASSERT_TRUE(v.ok());
  const auto& o = v->as_object();
  EXPECT_TRUE(isExactNumber(o.at("big")));
  EXPECT_EQ(exactNumberText(o.at("big").as_string()), "1e400");
  EXPECT_FALSE(isExactNumber(o.at("small")));
  EXPECT_FALSE(isExactNumber(o.at("text")));

  // Only a valid number text is written bare; anything else stays a string.
  EXPECT_EQ(toJson(exactNumber("-12.5e+7")), "-12.5e+7");
  for (const char* bad : {"", "1e", "01", "+1", "1.", ".5", "1 ", "]", "NaN"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(exactNumberText(exactNumber(bad).as_string()));
    EXPECT_EQ(toJson(exactNumber(bad)), "\"\\ufffd" + std::string(bad) + "\"");
  }
}

TEST(DecodeJson, LimitsAndTrailingText) {
  const std::string deepest = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_TRUE(decodeJson(deepest).ok());
  const std::string tooDeep = "[" + deepest + "]";
  EXPECT_FALSE(decodeJson(tooDeep).ok());

  EXPECT_FALSE(decodeJson(R"({"a":1} x)").ok());
  auto first = decodeJson(R"({"a":1} x)", /*ignoreTrailingText=*/true);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(toJson(*first), R"({"a":1})");
  EXPECT_TRUE(decodeJson("{\"a\":1} \n").ok());

  EXPECT_FALSE(decodeJson(R"({"a":)").ok());
  EXPECT_FALSE(decodeJson("").ok());
  EXPECT_EQ(toJson(*decodeJson("[\"a\xC3\"]")), R"(["a\ufffd"])");  // invalid UTF-8 accepted
}

}  // namespace
}  // namespace velloran::core
