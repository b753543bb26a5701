#include "core/json_writer.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace velloran::core {
namespace {

TEST(JsonWriter, DecodedObjectsComeOutSortedAndEscaped) {
  const auto v = boost::json::parse(R"({"b":1,"a":{"z":"<tag>&","y":[1,2.5,null,true]},"A":-7})");
  EXPECT_EQ(toJson(v), R"({"A":-7,"a":{"y":[1,2.5,null,true],"z":"\u003ctag\u003e\u0026"},"b":1})");
}

TEST(JsonWriter, RecordsKeepTheirOrder) {
  std::string out;
  JsonWriter w(out);
  w.beginObject().key("z").number(1).key("a").beginArray().string("x").null().endArray();
  w.key("m").beginObject().endObject().endObject();
  EXPECT_EQ(out, R"({"z":1,"a":["x",null],"m":{}})");
}

struct StringCase {
  const char* name;
  std::string in, want;
};

TEST(JsonWriter, StringEscapes) {
  const StringCase cases[] = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"html characters", "<&>", R"("\u003c\u0026\u003e")"},
      {"DEL is kept", "\x7f", "\"\x7f\""},
      {"short control escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"other controls", std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"line separators", "a\u2028b\u2029", R"("a\u2028b\u2029")"},
      {"valid multibyte kept", "caf\u00e9 \U0001F600", "\"caf\u00e9 \U0001F600\""},
      {"invalid byte", std::string("a\xff", 2) + "b", R"("a\ufffdb")"},
      {"truncated sequence", std::string("\xe2\x82", 2), R"("\ufffd\ufffd")"},
      {"surrogate encoded", std::string("\xed\xa0\x80", 3), R"("\ufffd\ufffd\ufffd")"},
      {"overlong", std::string("\xc0\xaf", 2), R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
    // Plain text is scanned in blocks: the same escape at every offset of a
    // longer string, across and at the ends of the blocks.
    const std::string_view inner = std::string_view(c.want).substr(1, c.want.size() - 2);
    for (std::size_t at = 0; at <= 40; ++at) {
      const std::string before(at, 'x'), after(40 - at, 'y');
      out.clear();
      appendJsonString(out, before + c.in + after);
      ASSERT_EQ(out, '"' + before + std::string(inner) + after + '"') << "at " << at;
    }
  }
}

TEST(JsonWriter, Numbers) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0"},         {1.0, "1"},         {-2.5, "-2.5"},     {0.1, "0.1"},
      {1e20, "100000000000000000000"},        {1e21, "1e+21"},    {1e-6, "0.000001"},
      {1e-7, "1e-7"},     {1.5e-10, "1.5e-10"}, {123456789.125, "123456789.125"},
      {3.0e100, "3e+100"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    appendJsonNumber(out, in);
    EXPECT_EQ(out, want) << in;
  }
}

TEST(JsonWriter, IntegersStayExact) {
  const auto v = boost::json::parse(R"([9007199254740993,-9223372036854775808,18446744073709551615])");
  EXPECT_EQ(toJson(v), "[9007199254740993,-9223372036854775808,18446744073709551615]");
}

// The measured length is the written length, whatever needs escaping.
TEST(JsonWriter, LengthWithoutWriting) {
  boost::json::object doc = boost::json::parse(
      R"({"b":[1,-2,18446744073709551615,2.5e-9,1e21,0.1,null,false],"a":{"q":"\"\\\n\u0001<&>"},"e":""})")
                                .as_object();
  doc["u"] = "caf\xC3\xA9 \xE2\x80\xA8 \xFF\xFE bad";  // U+2028 and invalid bytes
  const boost::json::value v(std::move(doc));
  EXPECT_EQ(jsonSize(v), toJson(v).size());
  for (std::string_view s : {"", "plain", "\x01\x1f<>&\"", "\xE2\x80\xA9\xC0\x80"}) {
    std::string out;
    appendJsonString(out, s);
    EXPECT_EQ(jsonStringSize(s), out.size()) << out;
  }
  EXPECT_EQ(jsonIntegerSize(-9223372036854775807LL - 1), 20u);
  EXPECT_EQ(jsonIntegerSize(0), 1u);
}

}  // namespace
}  // namespace velloran::core
