#include "utils/args.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace velloran::utils {
namespace {

struct Sample {
  std::string domain;
  std::optional<std::string> mode;
  std::optional<bool> fresh;
  std::optional<std::int64_t> limit;
  std::vector<std::string> emails;
  std::optional<double> score;
};

const auto kTable = argTable(arg("domain", &Sample::domain), arg("mode", &Sample::mode),
                             arg("fresh", &Sample::fresh), arg("limit", &Sample::limit),
                             arg("emails", &Sample::emails), arg("score", &Sample::score));

core::Result<Sample> bind(const char* json) {
  const auto v = boost::json::parse(json);
  return bindArgs<Sample>(v, kTable);
}

TEST(BindArgs, ReadsTypedMembers) {
  auto s = bind(R"({"domain":"a.com","mode":"full","fresh":true,"limit":5,"emails":["x@y.z"],"score":2,"extra":{}})");
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->domain, "a.com");
  EXPECT_EQ(s->mode, "full");
  EXPECT_EQ(s->fresh, true);
  EXPECT_EQ(s->limit, 5);
  EXPECT_EQ(s->emails, std::vector<std::string>{"x@y.z"});
  EXPECT_EQ(s->score, 2.0);
}

TEST(BindArgs, AbsentNullAndCase) {
  auto empty = bindArgs<Sample>(static_cast<const boost::json::value*>(nullptr), kTable);
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->mode);
  auto s = bind(R"({"domain":"first.com","DOMAIN":"second.com","mode":null,"fresh":false})");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->domain, "second.com");  // another letter case still matches; the later member wins
  EXPECT_FALSE(s->mode);
  EXPECT_EQ(s->fresh, false);
}

TEST(BindArgs, WrongTypesBecomeTheSentinel) {
  const char* bad[] = {
      R"({"domain":5})",          R"({"limit":1.5})",      R"({"limit":"5"})",
      R"({"fresh":"true"})",      R"({"emails":"a@b.c"})", R"({"emails":[1]})",
      R"(["domain"])",            R"("text")",             R"({"limit":99999999999999999999})",
  };
  for (const char* json : bad) {
    SCOPED_TRACE(json);
    auto s = bind(json);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(core::as<JSONTypeError>(s.error()), nullptr);
    EXPECT_EQ(ParseJSONUnmarshalError(core::Wrap("failed to parse tool input", s.error())),
              errInvalidInput());
  }
}

}  // namespace
}  // namespace velloran::utils
