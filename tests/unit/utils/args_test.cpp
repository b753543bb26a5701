/*
 * Tests binding JSON values to C++ structs through tables that pair a JSON name with a struct
 * member. The cases cover typed reads, absent and null members, letter case, wrong types and lists
 * of nested records. Failures are checked by error type, and in one test also by the sentinel the
 * wrapped error maps to.
 */
#include "utils/args.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace velloran::utils {
namespace {

// The optional members let a test tell "not given" from a given false or zero; domain and emails
// have no such state.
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

// The text must be well-formed JSON, as parse() throws otherwise. The parsed value dies on return,
// while Sample owns its strings.
core::Result<Sample> bind(const char* json) {
  const auto v = boost::json::parse(json);
  return bindArgs<Sample>(v, kTable);
}

TEST(BindArgs, ReadsTypedMembers) {
  // Two looser rules are covered here: the integer 2 binds to a double, and the unknown member
  // "extra" is ignored.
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
  // No arguments at all, given as a null pointer, bind successfully and leave the optionals unset.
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
  // Not only members but also the top-level value can have the wrong type, as the array and the
  // bare string show. The long number is valid JSON but exceeds the int64 maximum of
  // 9223372036854775807.
  const char* bad[] = {
      R"({"domain":5})",          R"({"limit":1.5})",      R"({"limit":"5"})",
      R"({"fresh":"true"})",      R"({"emails":"a@b.c"})", R"({"emails":[1]})",
      R"(["domain"])",            R"("text")",             R"({"limit":99999999999999999999})",
  };
  for (const char* json : bad) {
    SCOPED_TRACE(json);
    auto s = bind(json);
    // Stops the test here on an unexpected success, before error() is read below.
    ASSERT_FALSE(s.ok());
    EXPECT_NE(core::as<JSONTypeError>(s.error()), nullptr);
    // The error is wrapped first, so the type error has to be found beneath the added message.
    EXPECT_EQ(ParseJSONUnmarshalError(core::Wrap("failed to parse tool input", s.error())),
              errInvalidInput());
  }
}

// A list of records binds item by item, and null is absent there too.
struct Term {
  std::string field;
  std::optional<bool> exclude;
  // Only the outer table is passed to bindArgs, so the table for list items comes from the record
  // type itself.
  static constexpr auto kArgs = argTable(arg("field", &Term::field), arg("exclude", &Term::exclude));
};
struct Search {
  std::vector<Term> terms;
};
const auto kSearch = argTable(arg("terms", &Search::terms));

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
  // The cases above compare only the item count; this checks that values land in the right item,
  // and that the first item's exclude stays unset.
  auto two = bindArgs<Search>(boost::json::parse(R"({"terms":[{"field":"a"},{"field":"b","exclude":true}]})"), kSearch);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->terms[1].field, "b");
  EXPECT_EQ(two->terms[1].exclude, true);
  EXPECT_FALSE(two->terms[0].exclude);
}

}  // namespace
}  // namespace velloran::utils
