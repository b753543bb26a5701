#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/json_decode.hpp"
#include "core/json_writer.hpp"
#include "core/keyremove.hpp"
#include "core/keyreplace.hpp"

namespace velloran::core {
namespace {

// Decoded as upstream answers are, so exact numbers take part.
boost::json::object parse(const char* json) { return core::decodeJson(json)->as_object(); }
std::string out(const boost::json::object& o) { return core::toJson(boost::json::value(o)); }

TEST(KeyReplace, EveryDepth) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"top level", R"({"firstSeen":1,"x":2})", R"({"firstSeenUnixTimestamp":1,"x":2})"},
      {"object in a list in an object in a list",
       R"({"result":[{"records":[{"firstSeen":1,"FirstSeen":2}]},[[{"firstSeen":3}]]]})",
       R"({"result":[{"records":[{"FirstSeen":2,"firstSeenUnixTimestamp":1}]},[[{"firstSeenUnixTimestamp":3}]]]})"},
      {"an existing target is overwritten",
       R"({"firstSeen":"new","firstSeenUnixTimestamp":"old"})", R"({"firstSeenUnixTimestamp":"new"})"},
      {"the moved value is walked too", R"({"firstSeen":{"firstSeen":1}})",
       R"({"firstSeenUnixTimestamp":{"firstSeenUnixTimestamp":1}})"},
      {"scalars and other names untouched", R"({"a":"firstSeen","b":[1,"x",null]})",
       R"({"a":"firstSeen","b":[1,"x",null]})"},
      {"exact numbers move intact", R"({"firstSeen":1e400,"x":[{"firstSeen":123456789012345678901234567890}]})",
       R"({"firstSeenUnixTimestamp":1e400,"x":[{"firstSeenUnixTimestamp":123456789012345678901234567890}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = parse(c.in);
    keyreplace::InPlace(&o, "firstSeen", "firstSeenUnixTimestamp");
    EXPECT_EQ(out(o), c.want);
  }
  keyreplace::InPlace(nullptr, "a", "b");  // absent object: no-op

  boost::json::value list = boost::json::parse(R"([{"a":1},{"b":{"a":2}}])");
  keyreplace::InPlace(list, "a", "z");
  EXPECT_EQ(core::toJson(list), R"([{"z":1},{"b":{"z":2}}])");
}

TEST(KeyRemove, EveryDepth) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"nested",
       R"({"rawText":"x","records":[{"rawText":"y","audit":{"rawText":"z","k":1}}],"m":[[{"rawText":1}]]})",
       R"({"m":[[{}]],"records":[{"audit":{"k":1}}]})"},
      {"case differs: kept", R"({"RawText":1,"rawtext":2})", R"({"RawText":1,"rawtext":2})"},
      {"exact numbers kept", R"({"rawText":1e400,"n":[-1e400]})", R"({"n":[-1e400]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = parse(c.in);
    keyremove::InPlace(&o, "rawText");
    EXPECT_EQ(out(o), c.want);
  }

  // A name that does not occur leaves the document byte for byte unchanged.
  const char* doc = R"({"b":[1,{"c":"d"}],"a":{"e":null}})";
  auto o = parse(doc);
  keyremove::InPlace(&o, "missing");
  EXPECT_EQ(boost::json::serialize(o), boost::json::serialize(parse(doc)));

  auto many = parse(R"({"rawText":1,"list":[{"cleanText":2,"keep":3}]})");
  keyremove::InPlace(&many, {"rawText", "cleanText"});
  EXPECT_EQ(out(many), R"({"list":[{"keep":3}]})");
  // An erased member's place is taken by the last one, named or not, which
  // is looked at in turn.
  auto crowded = parse(R"({"rawText":1,"a":{"rawText":2,"cleanText":3},"b":[{"rawText":4}],"cleanText":5})");
  keyremove::InPlace(&crowded, {"rawText", "cleanText"});
  EXPECT_EQ(out(crowded), R"({"a":{},"b":[{}]})");
  keyremove::InPlace(nullptr, "a");
}

}  // namespace
}  // namespace velloran::core
