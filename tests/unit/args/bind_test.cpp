#include "args/bind.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace velloran::args {
namespace {

struct Sample {
  std::string domain;
  std::optional<std::string> mode;
  std::optional<bool> fresh;
  std::optional<std::int64_t> limit;
  std::vector<std::string> emails;
  std::optional<double> score;
};

const auto kTable = argTable(field("domain", &Sample::domain), field("mode", &Sample::mode),
                             field("fresh", &Sample::fresh), field("limit", &Sample::limit),
                             field("emails", &Sample::emails), field("score", &Sample::score));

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

// A list of records binds item by item, and null is absent there too.
struct Term {
  std::string field;
  std::optional<bool> exclude;
  static constexpr auto kArgs =
      argTable(arg("field", &Term::field, String{.description = "Field.", .required = true}),
               arg("exclude", &Term::exclude, Boolean{.description = "Exclude.", .defaultValue = false}));
};
struct Search {
  std::vector<Term> terms;
};
constexpr auto kSearch = argTable(arg("terms", &Search::terms, Array{.description = "Terms.", .minItems = 1}));

TEST(BindArgs, ListsOfRecords) {
  struct Case {
    const char* json;
    std::size_t wantItems;  // when it binds
    bool wantTypeError = false;
  };
  const Case cases[] = {
      {R"({})", 0},
      {R"({"terms":null})", 0},
      {R"({"terms":[]})", 0},
      {R"({"terms":[{"field":"a"},{"FIELD":"b","exclude":true}]})", 2},
      {R"({"terms":[null]})", 1},  // a null item is an item with every member unset
      {R"({"terms":{"field":"a"}})", 0, true},
      {R"({"terms":["a"]})", 0, true},
      {R"({"terms":[{"field":1}]})", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto s = bindArgs<Search>(boost::json::parse(c.json), kSearch);
    if (c.wantTypeError) {
      ASSERT_FALSE(s.ok());
      EXPECT_NE(core::as<JSONTypeError>(s.error()), nullptr);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(s->terms.size(), c.wantItems);
  }
  auto two = bindArgs<Search>(boost::json::parse(R"({"terms":[{"field":"a"},{"field":"b","exclude":true}]})"), kSearch);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->terms[1].field, "b");
  EXPECT_EQ(two->terms[1].exclude, true);
  EXPECT_FALSE(two->terms[0].exclude);
}

// The schema read from a table: every row's property in table order, what
// each row declares, and the items of a list of records from the record's
// own table.
struct Options {
  std::optional<std::string> mode;
  std::optional<std::int64_t> limit;
  std::vector<std::string> names;
  std::vector<Term> terms;
};
constexpr std::array<std::string_view, 2> kOptionModes{"fast", "full"};
constexpr auto kOptions = argTable(
    arg("mode", &Options::mode, String{.description = "Mode.", .defaultValue = "fast", .enumValues = kOptionModes}),
    arg("limit", &Options::limit, Number{.description = "Limit.", .required = true, .minimum = 1, .maximum = 10}),
    arg("names", &Options::names, Array{.description = "Names."}),
    arg("terms", &Options::terms, Array{.description = "Terms.", .required = true, .minItems = 1}));

TEST(ArgSchema, FromTheTable) {
  EXPECT_EQ(boost::json::serialize(objectSchema(schemaOf<kOptions>)),
            R"({"type":"object","properties":{)"
            R"("mode":{"type":"string","description":"Mode.","enum":["fast","full"],"default":"fast"},)"
            R"("limit":{"type":"number","description":"Limit.","minimum":1,"maximum":10},)"
            R"("names":{"type":"array","description":"Names.","items":{"type":"string"}},)"
            R"("terms":{"type":"array","description":"Terms.","items":{"type":"object","properties":{)"
            R"("field":{"type":"string","description":"Field."},)"
            R"("exclude":{"type":"boolean","description":"Exclude.","default":false}},"required":["field"]},)"
            R"("minItems":1}},"required":["limit","terms"]})");
  EXPECT_EQ(schemaOf<kOptions>[3].itemProperties.data(), schemaOf<Term::kArgs>.data());
}

}  // namespace
}  // namespace velloran::args
