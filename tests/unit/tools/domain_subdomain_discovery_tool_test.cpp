/*
 * Checks the paged discovery tool against a mocked upstream client, from the definition that
 * clients see to the paging fields added to an answer. A call goes through the tool's Handle into
 * an expectation that prints the received parameters into a string owned by the test, and that
 * string is compared with the wanted text. The page cursor is followed in both directions: out of
 * an answer as next_page_token, and back into the next request as SearchAfter. Paging annotation
 * is also tested by itself, on plain JSON objects.
 */
#include "tools/research/domain_subdomain_discovery_tool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>

#include "core/strings.hpp"
#include "lookup_test_support.hpp"
#include "paged_tool_test.hpp"
#include "pagination/page_token.hpp"

namespace velloran::tools {
namespace {

namespace json = boost::json;
using ::testing::_;
using testing::ArgCase;
using testing::kInvalidInput;
using velloran::testing::FakeWhoisClient;

// The bar between items makes an empty one visible, so the three pieces `*shop*`, empty and
// `velloran` print as [*shop*||velloran]. An empty list and a list holding one empty string both
// print as [], so a case cannot tell those two apart.
std::string list(const std::vector<std::string>& items) { return "[" + core::join(items, "|") + "]"; }

// The printed upstream record; "-" for a filter object left out.
std::string printed(const upstream::GetDomainSubdomainDiscoveryParams& p) {
  // Include comes before Exclude, each in its own brackets. A filter object that is present but
  // has no terms prints as []-[], which differs from the single dash of an absent one; the case
  // with `{}` relies on that difference.
  const auto filter = [](const std::optional<upstream::DomainSubdomainFilter>& f) {
    return f ? list(f->Include) + "-" + list(f->Exclude) : std::string("-");
  };
  return "domains=" + filter(p.Domains) + " subdomains=" + filter(p.Subdomains) + " since=" + p.SinceDate +
         " after=" + p.SearchAfter;
}

// Allows exactly one upstream call and requires an empty key. `sent` is captured by reference and
// so must outlive that call, while `answer` is copied into the action. Without a third argument
// the upstream answers with an empty object.
void expectCall(FakeWhoisClient& client, std::string& sent, upstream::JsonResult answer = json::object()) {
  EXPECT_CALL(client, GetDomainSubdomainDiscovery(_, "", _))
      .WillOnce([&sent, answer](auto, auto, const upstream::GetDomainSubdomainDiscoveryParams& p) {
        sent = printed(p);
        return answer;
      });
}

constexpr std::string_view kForeignToken =
    "invalid next_page_token: that token was issued by a different tool (subdomain_lookup or whois_history); use "
    "the \"next_page_token\" from this tool's own response";

using DiscoveryTest = testing::PagedToolTest;

TEST_F(DiscoveryTest, Definition) {
  const DomainSubdomainDiscoveryTool tool(client);
  const mcp::ToolDefinition& def = tool.definition();
  testing::expectLookupDefinition(def, "domain_and_subdomain_discovery", "Domain and Subdomain Discovery",
                                  "Search VelloranAPI's domain and subdomain index", "(use `typosquatting`).");
  EXPECT_FALSE(def.inputSchema.contains("required"));
  std::vector<std::string> order;
  // Boost.JSON objects iterate in insertion order, so the collected keys show the order in which
  // the schema lists its properties.
  for (const auto& p : def.inputSchema.at("properties").as_object()) order.emplace_back(p.key());
  EXPECT_THAT(order, ::testing::ElementsAre("domain_search_terms", "domain_search_terms_exclude",
                                            "subdomains_search_terms", "subdomains_search_terms_exclude", "since",
                                            "next_page_token"));
}

TEST_F(DiscoveryTest, Arguments) {
  // Page tokens the paged tools hand out, valid under this process's key.
  const std::string history = pagination::GenerateTokenFrom(pagination::NewScope("whois_history", {"a.com"}),
                                                            {.Start = 100, .Limit = 100, .Page = 2});
  const std::string subdomains = pagination::GenerateTokenFrom(pagination::NewScope("subdomain_lookup", {"a.com"}),
                                                               {.Start = 0, .Limit = 500, .Cursor = "c1"});
  // An empty token would leave the first foreign-token case without a real token to recognise, so
  // the test stops here instead.
  ASSERT_FALSE(history.empty());
  std::string tampered = subdomains;
  // Either branch puts in a character that differs from the one in place: an A becomes B, and
  // anything else becomes A. The length stays the same, so only the content is damaged.
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  const std::string withHistory = R"({"domain_search_terms":"*shop*","next_page_token":")" + history + "\"}";
  const std::string withSubdomains = R"({"domain_search_terms":"*shop*","next_page_token":")" + subdomains + "\"}";
  const std::string withTampered = R"({"domain_search_terms":"*shop*","next_page_token":")" + tampered + "\"}";

  const std::string prefix = "validation failed: ";
  // The limit of four counts empty pieces too: `a,,b,c,d` splits into a, an empty piece, b, c and
  // d, hence "got: 5". The date 2025-02-30 has the right shape but names no real day, and is
  // refused with the same message as a wrong format. An intact token of another paged tool is
  // refused, while the altered one is no longer recognised and travels on as an ordinary cursor.
  const ArgCase cases[] = {
      {"search_after", R"({"domain_search_terms":"a","search_after":"x"})",
       R"(invalid parameter "search_after": use "next_page_token" instead)"},
      {"searchAfter, even null", R"({"searchAfter":null})",
       R"(invalid parameter "searchAfter": use "next_page_token" instead)"},
      {"cursor", R"({"cursor":"x","next_page_token":"y"})", R"(invalid parameter "cursor": use "next_page_token" instead)"},
      {"five domain terms", R"({"domain_search_terms":"a,b,c,d,e"})",
       prefix + "domain_search_terms can have at most 4 items, got: 5"},
      {"five excluded subdomain terms", R"({"subdomains_search_terms":"a","subdomains_search_terms_exclude":"a,,b,c,d"})",
       prefix + "subdomains_search_terms_exclude can have at most 4 items, got: 5"},
      {"since not a date", R"({"domain_search_terms":"a","since":"2025-02-30"})",
       prefix + "since must be in YYYY-MM-DD format, got: 2025-02-30"},
      {"since in another format", R"({"domain_search_terms":"a","since":"01/02/2025"})",
       prefix + "since must be in YYYY-MM-DD format, got: 01/02/2025"},
      {"a whois_history token", withHistory, std::string(kForeignToken)},
      {"a subdomain_lookup token", withSubdomains, std::string(kForeignToken)},
      {"terms not text", R"({"domain_search_terms":["a"]})", kInvalidInput},
      {"no terms: both filters still sent", "{}", "", "domains=[]-[] subdomains=[]-[] since= after="},
      {"pieces trimmed, empty ones kept",
       R"({"domain_search_terms":" *shop* , ,velloran","subdomains_search_terms_exclude":"dev",)"
       R"("since":"2025-01-31"})",
       "", "domains=[*shop*||velloran]-[] subdomains=[]-[dev] since=2025-01-31 after="},
      {"any other text is the upstream's cursor", R"({"subdomains_search_terms":"login","next_page_token":"c-77"})",
       "", "domains=[]-[] subdomains=[login]-[] since= after=c-77"},
      {"an altered token is only a cursor", withTampered, "", "domains=[*shop*]-[] subdomains=[]-[] since= after=" + tampered},
  };
  // Default arguments are not part of a function's type, so expectCall cannot be passed as it is;
  // the lambda takes the two arguments the runner gives and lets `answer` use its default.
  testing::runArgumentCases<DomainSubdomainDiscoveryTool>(
      "domain_and_subdomain_discovery", cases, [](FakeWhoisClient& c, std::string& sent) { expectCall(c, sent); });
}

TEST(DomainSubdomainDiscovery, PageState) {
  struct Case {
    std::string_view name, answer, requestCursor, want;
  };
  // The flag turns false in just one case, an empty string cursor beside a real list; a null or
  // absent cursor, or a domainsList that is not an array, leaves it true. A token is added when
  // the cursor is new and a list came with it, so `c2` after a request with `c1` is handed out,
  // but `c1` after `c1` is not, which would make a client fetch the same page again.
  const Case cases[] = {
      {"a new cursor becomes the token", R"({"domainsCount":2,"domainsList":["a","b"],"nextPageSearchAfter":"c2"})",
       "c1", R"({"domainsCount":2,"domainsList":["a","b"],"truncated_at_upstream_cap":true,"next_page_token":"c2"})"},
      {"the request's own cursor is not handed out again", R"({"domainsList":["a"],"nextPageSearchAfter":"c1"})",
       "c1", R"({"domainsList":["a"],"truncated_at_upstream_cap":true})"},
      {"an empty cursor beside a list: complete", R"({"domainsList":[],"nextPageSearchAfter":""})", "",
       R"({"domainsList":[],"truncated_at_upstream_cap":false})"},
      {"a null cursor", R"({"domainsList":["a"],"nextPageSearchAfter":null})", "",
       R"({"domainsList":["a"],"truncated_at_upstream_cap":true})"},
      {"no cursor", R"({"domainsList":["a"]})", "", R"({"domainsList":["a"],"truncated_at_upstream_cap":true})"},
      {"a cursor without a list", R"({"domainsCount":0,"nextPageSearchAfter":"c2"})", "",
       R"({"domainsCount":0,"truncated_at_upstream_cap":true})"},
      {"an empty cursor, the list not a list", R"({"domainsList":"a","nextPageSearchAfter":""})", "",
       R"({"domainsList":"a","truncated_at_upstream_cap":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::object answer = json::parse(c.answer).as_object();
    annotatePageState(answer, c.requestCursor);
    // Comparing serialized text makes key order count, and shows that nextPageSearchAfter is gone
    // from the result.
    EXPECT_EQ(json::serialize(answer), c.want);
  }
}

// The upstream cursor of one answer, passed back, is the next request's cursor.
TEST_F(DiscoveryTest, CursorRoundTrip) {
  std::string sent;
  expectCall(client, sent, json::parse(R"({"domainsCount":1,"domainsList":["a"],"nextPageSearchAfter":"c2"})").as_object());
  DomainSubdomainDiscoveryTool tool(client);
  const json::object first =
      testing::successBody(tool.Handle(ctx, testing::call("domain_and_subdomain_discovery", R"({"domain_search_terms":"a"})")));
  const std::string token(first.at("next_page_token").as_string());
  // The second answer overwrites `sent`, so the check below sees the second request. Its empty
  // cursor beside an empty list marks the end of the results, which is why the flag must then be
  // false.
  expectCall(client, sent, json::parse(R"({"domainsCount":0,"domainsList":[],"nextPageSearchAfter":""})").as_object());
  const json::object second = testing::successBody(tool.Handle(
      ctx, testing::call("domain_and_subdomain_discovery",
                         R"({"domain_search_terms":"a","next_page_token":")" + token + "\"}")));
  EXPECT_EQ(sent, "domains=[a]-[] subdomains=[]-[] since= after=c2");
  EXPECT_EQ(second.at("truncated_at_upstream_cap"), false);
}

}  // namespace
}  // namespace velloran::tools
