/*
 * Checks the `reverse_dns` tool against a fake WHOIS client: the schema it publishes, how it turns
 * arguments into an upstream request, and how it trims a preview answer. An expectation is set on
 * the client, the tool is handed a call, and the fake's handler flattens the received parameters
 * into a string that can be compared as plain text. The strict mock turns an upstream call without
 * a matching expectation into a failure, so the expectation must be in place before `Handle` runs.
 * The client and the recording string must outlive that call.
 */
#include "tools/research/reverse_dns_tool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

#include "lookup_test_support.hpp"
#include "paged_tool_test.hpp"

namespace velloran::tools {
namespace {

namespace json = boost::json;
using ::testing::_;
using testing::ArgCase;
using testing::kInvalidInput;
using testing::opt;
using velloran::testing::FakeWhoisClient;

// The printed upstream record: type, terms (field:term, "!" + exclude when
// given), limit and includeAdditionalChecks.
std::string printed(const upstream::GetReverseDNSDetailsParams& p) {
  std::string out = "type=" + p.RecordType + " terms=";
  // A missing list ends the line at "terms=null", without limit or checks. An empty list would
  // print nothing after "terms=" and go on, so the two stay distinguishable.
  if (!p.Terms) return out + "null";
  for (const auto& t : *p.Terms) {
    // Exclude has three states: true prints "!1", false prints "!0" and absent prints nothing. The
    // term `*.shop` on `domain` with exclude true becomes "[domain:*.shop!1]", so a false that got
    // lost on the way upstream would show.
    out += "[" + t.Field + ":" + t.Term + (t.Exclude ? (*t.Exclude ? "!1" : "!0") : "") + "]";
  }
  return out + " limit=" + opt(p.Limit) + " checks=" + opt(p.IncludeAdditionalChecks);
}

// `sent` is captured by reference and written when the tool calls upstream, so it must still be
// alive then; `answer` is copied into the handler.
void expectCall(FakeWhoisClient& client, std::string& sent, upstream::JsonResult answer = json::object()) {
  // WillOnce without Times means exactly one call: none at all fails as well as a second one.
  EXPECT_CALL(client, GetReverseDNSDetails(_, "", _))
      .WillOnce([&sent, answer](auto, auto, const upstream::GetReverseDNSDetailsParams& p) {
        sent = printed(p);
        return answer;
      });
}

TEST(ReverseDnsTool, Definition) {
  ::testing::StrictMock<FakeWhoisClient> client;
  // No expectation is set on the strict client, so building the tool and reading its definition
  // must not reach upstream.
  const ReverseDnsTool tool(client);
  const mcp::ToolDefinition& def = tool.definition();
  testing::expectLookupDefinition(def, "reverse_dns", "Reverse DNS", "Search across DNS records by pattern",
                                  "(use `reverse_ip`).");
  const json::object& schema = def.inputSchema;
  EXPECT_EQ(schema.at("required"), json::parse(R"(["record_type","terms"])"));
  const json::object& props = schema.at("properties").as_object();
  std::vector<std::string> order;
  // Boost.JSON objects iterate in insertion order but compare equal in any order, so the order of
  // the properties has to be collected and checked separately.
  for (const auto& p : props) order.emplace_back(p.key());
  EXPECT_THAT(order, ::testing::ElementsAre("record_type", "terms", "limit", "include_additional_checks", "preview"));
  // The enum lists the all-lower and all-upper spellings, yet the handler is looser: the Arguments
  // test sends "Txt" and expects it to pass.
  EXPECT_EQ(props.at("record_type").at("enum"), json::parse(R"(["soa","txt","cname","SOA","TXT","CNAME"])"));
  // The default of 10 is only advertised. A call without a limit is expected to go upstream as
  // "limit=-", not as 10.
  EXPECT_EQ(props.at("limit"), json::parse(R"({"type":"number","description":"Maximum records to return. )"
                                           R"(Recommended to start with 10 and increase if needed. Max: 1000.",)"
                                           R"("minimum":1,"maximum":1000,"default":10})"));
  const json::object& terms = props.at("terms").as_object();
  EXPECT_EQ(terms.at("type"), "array");
  EXPECT_EQ(terms.at("minItems"), 1);
  EXPECT_EQ(terms.at("items"),
            json::parse(R"({"type":"object","properties":{)"
                        R"("field":{"type":"string","enum":["domain","value"],)"
                        R"("description":"Field to search: \"domain\" or \"value\"."},)"
                        R"("term":{"type":"string","description":"Search keyword. Supports wildcards."},)"
                        R"("exclude":{"type":"boolean","default":false,)"
                        R"("description":"If true, excludes matching records from results."}},)"
                        R"("required":["field","term"]})"));
}

TEST(ReverseDnsTool, Arguments) {
  // The complaint about absent, null or empty terms comes without this prefix, so those three
  // cases spell out their whole text.
  const std::string prefix = "validation failed: ";
  // A rejected case gives the error text, an accepted one the printed record instead. Indexes in
  // messages count from zero, so a second term without a field is reported as "terms[1].field". A
  // wrong JSON type gives the general input error, while a right type with a bad value gives a
  // message naming the argument.
  const ArgCase cases[] = {
      {"record_type missing", R"({"terms":[{"field":"value","term":"x"}]})",
       prefix + R"("record_type" is required and cannot be empty)"},
      {"record_type outside the list", R"({"record_type":"mx","terms":[{"field":"value","term":"x"}]})",
       prefix + "record_type must be one of: [soa txt cname SOA TXT CNAME], got: mx"},
      {"no terms: no prefix", R"({"record_type":"txt","terms":[]})",
       "terms is required and must contain at least one search term"},
      {"terms absent", R"({"record_type":"txt"})", "terms is required and must contain at least one search term"},
      {"terms null", R"({"record_type":"txt","terms":null})",
       "terms is required and must contain at least one search term"},
      {"second term without field", R"({"record_type":"txt","terms":[{"field":"value","term":"x"},{"term":"y"}]})",
       prefix + R"("terms[1].field" is required and cannot be empty)"},
      {"field outside the list", R"({"record_type":"txt","terms":[{"field":"name","term":"x"}]})",
       prefix + "terms[0].field must be one of: [domain value], got: name"},
      {"term empty", R"({"record_type":"txt","terms":[{"field":"domain","term":""}]})",
       prefix + R"("terms[0].term" is required and cannot be empty)"},
      {"limit above 1000", R"({"record_type":"txt","terms":[{"field":"value","term":"x"}],"limit":1001})",
       prefix + "limit must be between 1 and 1000, got: 1001"},
      {"limit 0", R"({"record_type":"txt","terms":[{"field":"value","term":"x"}],"limit":0})",
       prefix + "limit must be between 1 and 1000, got: 0"},
      {"terms not a list", R"({"record_type":"txt","terms":{"field":"value","term":"x"}})", kInvalidInput},
      {"a term not an object", R"({"record_type":"txt","terms":["x"]})", kInvalidInput},
      {"a term's field not text", R"({"record_type":"txt","terms":[{"field":1,"term":"x"}]})", kInvalidInput},
      {"mixed case kept, limit not sent when absent",
       R"({"record_type":"Txt","terms":[{"field":"Value","term":"*spf.example.com*"}]})", "",
       "type=Txt terms=[Value:*spf.example.com*] limit=- checks=-"},
      {"terms in order, exclude only when given",
       R"({"record_type":"cname","terms":[{"field":"domain","term":"*.shop","exclude":true},)"
       R"({"field":"value","term":"edge*"},{"field":"value","term":"x*","exclude":false}],)"
       R"("limit":1000,"include_additional_checks":false})",
       "", "type=cname terms=[domain:*.shop!1][value:edge*][value:x*!0] limit=1000 checks=0"},
  };
  testing::runArgumentCases<ReverseDnsTool>("reverse_dns", cases,
                                            [](FakeWhoisClient& c, std::string& sent) { expectCall(c, sent); });
}

// Preview drops the detail members at every depth and adds no paging hint.
TEST(ReverseDnsTool, Preview) {
  ::testing::StrictMock<FakeWhoisClient> client;
  std::string sent;
  // The row mixes members to keep with the four to drop: first_seen, last_visit, active and
  // wildcard.
  expectCall(client, sent,
             json::parse(R"({"size":1,"result":[{"name":"a.example","value":"v=spf1 ~all","first_seen":1,)"
                         R"("last_visit":2,"active":true,"wildcard":false}]})")
                 .as_object());
  ReverseDnsTool tool(client);
  auto r = tool.Handle(core::Context::background(),
                       testing::call("reverse_dns", R"({"record_type":"txt","terms":[{"field":"value","term":"v*"}],)"
                                                    R"("preview":true})"));
  // The whole body is compared, so a leftover detail member or an added has_more would fail here.
  EXPECT_EQ(testing::successBody(r),
            json::parse(R"({"size":1,"result":[{"name":"a.example","value":"v=spf1 ~all"}]})").as_object());
}

}  // namespace
}  // namespace velloran::tools
