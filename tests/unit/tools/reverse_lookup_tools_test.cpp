// reverse_ip, reverse_mx and reverse_ns: one family, one table of what
// differs; the continuation hint; preview on an answer shaped like the
// upstream's.
#include "tools/research/reverse_lookup_tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>
#include <type_traits>
#include <vector>

#include "lookup_test_support.hpp"
#include "paged_tool_test.hpp"
#include "upstream/errors.hpp"

namespace velloran::tools {
namespace {

namespace json = boost::json;
using ::testing::_;
using testing::ArgCase;
using testing::call;
using testing::kInvalidInput;
using testing::opt;
using velloran::testing::FakeWhoisClient;

// The printed upstream record: subject, "from" and includeAdditionalChecks.
std::string printed(const std::string& subject, const std::string& from, const upstream::OptInt& checks) {
  // An absent needle and an empty one both print as "from=", while absent checks print as "-" and
  // false as "0".
  return subject + " from=" + from + " checks=" + opt(checks);
}

// recorder(): an upstream call that prints its record into `sent`, reading
// the subject and the needle from the given members, and gives `answer`.
template <class Params>
auto recorder(std::string& sent, upstream::JsonResult answer, std::string Params::*subject, std::string Params::*from) {
  // The three parameter structs name their fields differently (IP, MX, NSHostname; From,
  // FromNeedle), so pointers to members let one handler read them all. `sent` is held by reference
  // and must outlive the upstream call; the answer and the pointers are copied.
  return [&sent, answer, subject, from](auto, auto, const Params& p) {
    sent = printed(p.*subject, p.*from, p.IncludeAdditionalChecks);
    return answer;
  };
}

// expectReverse(): the one upstream call of the tool `ToolT`.
template <class ToolT>
void expectReverse(FakeWhoisClient& c, std::string& sent, upstream::JsonResult answer = json::object()) {
  using Ip = upstream::GetReverseIPDetailsParams;
  using Mx = upstream::GetReverseMXDetailsParams;
  using Ns = upstream::GetReverseNSDetailsParams;
  // The branch is picked at compile time from the tool type. The last one takes whatever is
  // neither the IP nor the MX tool, so a new member of the family needs a branch of its own.
  if constexpr (std::is_same_v<ToolT, ReverseIpTool>) {
    EXPECT_CALL(c, GetReverseIPDetails(_, "", _)).WillOnce(recorder(sent, answer, &Ip::IP, &Ip::From));
  } else if constexpr (std::is_same_v<ToolT, ReverseMxTool>) {
    EXPECT_CALL(c, GetReverseMXDetails(_, "", _)).WillOnce(recorder(sent, answer, &Mx::MX, &Mx::From));
  } else {
    EXPECT_CALL(c, GetReverseNSDetails(_, "", _)).WillOnce(recorder(sent, answer, &Ns::NSHostname, &Ns::FromNeedle));
  }
}

// What differs between the three tools, as clients see it.
struct Member {
  // `subject` serves twice: as the property name looked up in the schema and as the key written
  // into the test arguments. `failure` is the text before ": " in an upstream error result.
  std::string_view name, title, subject, subjectDescription, checksDescription, failure;
};
// Shared by the MX and NS members; the IP member words its cost differently and carries its own
// text.
constexpr std::string_view kExtraCost = "If true, performs wildcard and domain activeness checks. Extra cost.";
constexpr Member kIp{"reverse_ip",
                     "Reverse IP",
                     "ipv4_address",
                     "IPv4 address to search.",
                     "If true, performs additional DNS checks (wildcard, domain activeness). Slower but more detailed.",
                     "failed to get reverse IP details"};
constexpr Member kMx{"reverse_mx", "Reverse MX", "mx_hostname", "MX hostname to search.", kExtraCost,
                     "failed to get reverse MX details"};
constexpr Member kNs{"reverse_ns", "Reverse NS", "ns_hostname", "NS nameserver hostname to search.", kExtraCost,
                     "failed to get reverse NS details"};

// Runs the schema, argument and failure checks for one tool. `ToolT` and `m` must describe the
// same tool, since the type picks the upstream method and `m` supplies the names and texts.
template <class ToolT>
void checkMember(const Member& m) {
  // The same assertions run for three tools, so the trace is what tells which one failed.
  SCOPED_TRACE(m.name);
  ::testing::StrictMock<FakeWhoisClient> client;
  const ToolT tool(client);
  const mcp::ToolDefinition& def = tool.definition();
  testing::expectLookupDefinition(def, m.name, m.title, "Find every domain", "`).");
  const json::object& schema = def.inputSchema;
  // Only the subject is required; the needle, the extra checks and preview are optional.
  EXPECT_EQ(schema.at("required"), json::array({json::string(m.subject)}));
  // Object equality ignores member order, so the keys are listed in the order they were inserted
  // and compared as a sequence.
  std::vector<std::string> order;
  for (const auto& p : schema.at("properties").as_object()) order.emplace_back(p.key());
  EXPECT_THAT(order, ::testing::ElementsAre(m.subject, "from_needle", "include_additional_checks", "preview"));
  const json::object& props = schema.at("properties").as_object();
  EXPECT_EQ(props.at(m.subject).at("description").as_string(), m.subjectDescription);
  EXPECT_EQ(props.at("include_additional_checks").at("description").as_string(), m.checksDescription);
  EXPECT_EQ(props.at("preview").at("default"), false);
  // The needle advertises no default, unlike preview just above.
  EXPECT_FALSE(props.at("from_needle").as_object().contains("default"));

  // Argument checks and the record sent, written for this member's subject.
  const std::string s(m.subject);
  const std::string required = "validation failed: \"" + s + "\" is required and cannot be empty";
  // Built at run time because the key varies: for the MX tool, args[4] is
  // {"mx_hostname":"h.example"}. The cases below pick entries by index and the failure check
  // reuses args[4], so a new entry belongs at the end.
  const std::vector<std::string> args = {
      "{}",
      "{\"" + s + "\":\"\"}",
      "{\"" + s + "\":7}",
      "{\"" + s + "\":\"h.example\",\"preview\":\"yes\"}",
      "{\"" + s + "\":\"h.example\"}",
      "{\"" + s + "\":\"h.example\",\"from_needle\":\"n.example\",\"include_additional_checks\":false}",
      "{\"" + s + "\":\"h.example\",\"from_needle\":\"\",\"include_additional_checks\":true,\"preview\":true}",
  };
  // The last two cases show that an explicit false reaches upstream as 0 instead of being dropped,
  // and that preview leaves no trace in the request.
  const ArgCase cases[] = {
      {"missing", args[0], required},
      {"empty", args[1], required},
      {"not text", args[2], kInvalidInput},
      {"preview as text", args[3], kInvalidInput},
      {"subject only: no from, no checks", args[4], "", "h.example from= checks=-"},
      {"needle passed on, false sent as 0", args[5], "", "h.example from=n.example checks=0"},
      {"empty needle left out, true sent as 1", args[6], "", "h.example from= checks=1"},
  };
  testing::runArgumentCases<ToolT>(m.name, cases, [](FakeWhoisClient& c, std::string& sent) {
    expectReverse<ToolT>(c, sent);
  });

  // An upstream failure is an error result with the member's prefix and cause.
  ::testing::StrictMock<FakeWhoisClient> failing;
  // The recorder needs somewhere to write, though this check does not read it.
  std::string sent;
  // The same error object feeds the fake and the expected text, so the check does not depend on
  // how the error words itself.
  const core::Error refused = core::Error::Of(upstream::UnauthorizedError{"Access restricted"});
  expectReverse<ToolT>(failing, sent, refused);
  ToolT t(failing);
  auto r = t.Handle(core::Context::background(), call(m.name, args[4]));
  // A refused upstream call still gives an ok result whose content reports the error. Stopping
  // here leaves only this function, so the remaining members are still checked.
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->isError);
  EXPECT_EQ(r->content.at(0).text, std::string(m.failure) + ": " + refused.text());
  EXPECT_EQ(r->meta.at("errorCause"), "upstream_refused");
}

TEST(ReverseLookupTools, EachMemberOfTheFamily) {
  checkMember<ReverseIpTool>(kIp);
  checkMember<ReverseMxTool>(kMx);
  checkMember<ReverseNsTool>(kNs);
}

// rows(): n rows named n0000.example, n0001.example, ...
json::array rows(std::size_t n) {
  json::array out;
  for (std::size_t i = 0; i < n; ++i) {
    char name[32];
    // Zero padding to four digits gives names of equal width, so text order matches index order up
    // to n9999. The buffer has room for the longest 64-bit index: 1 + 20 + 8 characters and the
    // terminator make 30.
    std::snprintf(name, sizeof name, "n%04zu.example", i);
    out.push_back(json::object{{"name", name}, {"first_seen", 1}, {"last_visit", 2}});
  }
  return out;
}

// The hint appears only when `result` is a list. From 300 object rows on, has_more is true and the
// needle is the name of the last object row; below that has_more is false and there is no needle.
TEST(ReverseLookupTools, ContinuationHint) {
  struct Case {
    std::string_view name;
    json::object answer;
    std::string_view wantHasMore;  // "true", "false" or "" for absent
    std::string_view wantNeedle;   // "" for absent
  };
  // This list has 301 elements but 300 rows. Both the count and the search for the last name must
  // pass over the trailing string.
  json::array fullThenText = rows(300);
  fullThenText.emplace_back("not a row");  // counted out; the needle is still the last object row's
  // Emptying the last name leaves the count at 300, so has_more stays true while the needle is
  // left out; the name of the row before it is not used instead.
  json::array unnamedLast = rows(300);
  unnamedLast.back().as_object()["name"] = "";
  json::array unsorted = rows(300);
  // After the swap n0299 comes first and n0000 last. Expecting n0000 shows that position decides,
  // not the greatest name.
  std::swap(unsorted.front(), unsorted.back());
  Case cases[] = {
      {"299 rows", {{"result", rows(299)}}, "false", ""},
      {"exactly 300", {{"result", rows(300)}}, "true", "n0299.example"},
      {"more than 300", {{"result", rows(301)}}, "true", "n0300.example"},
      {"non-objects are not rows", {{"result", fullThenText}}, "true", "n0299.example"},
      {"last row without a usable name", {{"result", unnamedLast}}, "true", ""},
      {"the last row, whatever the order", {{"result", unsorted}}, "true", "n0000.example"},
      {"299 objects and a string", {{"result", [] { auto a = rows(299); a.emplace_back("x"); return a; }()}},
       "false", ""},
      {"no result", {{"size", 0}}, "", ""},
      {"result not a list", {{"result", json::object{{"name", "x"}}}}, "", ""},
  };
  // The reference is not const because addPageContinuation writes its members into the answer
  // itself.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    addPageContinuation(c.answer);
    const json::value* more = c.answer.if_contains("has_more");
    // Serializing keeps an absent member ("") apart from a present false ("false").
    EXPECT_EQ(more ? json::serialize(*more) : "", c.wantHasMore);
    const json::value* needle = c.answer.if_contains("next_from_needle");
    EXPECT_EQ(needle ? std::string(needle->as_string()) : "", c.wantNeedle);
  }
}

// The upstream's answer shape, with the extra checks and a nested copy.
constexpr std::string_view kAnswer = R"({"current_page":"0","size":2,"result":[
  {"name":"a.example","first_seen":1700000000,"last_visit":1710000000,"active":true,"wildcard":false},
  {"name":"b.example","first_seen":1600000000,"last_visit":1610000000,"active":false,"wildcard":true,
   "extra":{"first_seen":1,"kept":"yes"}}]})";

// The plain pass shows that the answer comes through whole, so what is missing in the preview pass
// was removed by preview.
TEST(ReverseLookupTools, PreviewLeavesTheNames) {
  for (const bool preview : {false, true}) {
    SCOPED_TRACE(preview);
    ::testing::StrictMock<FakeWhoisClient> client;
    std::string sent;
    // The expectation is good for one call, so each pass makes its own client and tool.
    expectReverse<ReverseMxTool>(client, sent, json::parse(kAnswer).as_object());
    ReverseMxTool tool(client);
    auto r = tool.Handle(core::Context::background(),
                         call("reverse_mx", preview ? R"({"mx_hostname":"mx.example","preview":true})"
                                                    : R"({"mx_hostname":"mx.example"})"));
    const json::object body = testing::successBody(r);
    // With preview the nested `extra` object stays but loses its first_seen, which shows that
    // trimming goes below the row level. The size of 2 is left as it came.
    json::object want = json::parse(preview ? R"({"current_page":"0","size":2,"result":[{"name":"a.example"},)"
                                              R"({"name":"b.example","extra":{"kept":"yes"}}]})"
                                            : kAnswer)
                            .as_object();
    // Two rows are below 300, so has_more is false and no needle is added. In this family the hint
    // is expected with preview too, unlike in reverse_dns.
    want["has_more"] = false;
    EXPECT_EQ(body, want);
  }
}

}  // namespace
}  // namespace velloran::tools
