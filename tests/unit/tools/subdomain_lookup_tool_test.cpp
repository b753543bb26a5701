/*
 * Exercises a paged subdomain search that fetches large batches from the upstream, sorts and
 * caches each one, and serves it in smaller pages. A page token carries the walk from page to page
 * and, when a batch is used up, on to the next upstream cursor. Most tests script the fake client
 * by cursor and read the pages through next(), so an unexpected second request shows up as a
 * failure. The rest cover odd records, ways a walk can end, rejected arguments, upstream errors
 * and the layout of the cache key.
 */
#include "tools/research/subdomain_lookup_tool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <set>

#include "callctx/values.hpp"
#include "core/crypto.hpp"
#include "paged_tool_test.hpp"
#include "pagination/page_token.hpp"
#include "response/response.hpp"
#include "upstream/errors.hpp"

namespace velloran::tools {
namespace {

namespace json = boost::json;
using ::testing::_;
using ::testing::Field;
using ::testing::Return;
using ::testing::StrictMock;
using velloran::testing::FakeWhoisClient;

// batch(): an upstream answer with subdomains [from, to) of example.com, in
// reverse order (the upstream does not sort), and `next` as
// nextPageSearchAfter unless it is absent.
json::object batch(int from, int to, std::optional<json::value> next) {
  json::array records;
  // Counts down so that rows come out sorted only if the tool sorts them. Five-digit padding makes
  // text order equal number order.
  for (int i = to - 1; i >= from; --i) {
    char name[32];
    std::snprintf(name, sizeof name, "host-%05d.example.com", i);
    records.push_back(json::object{{"domain", name}, {"firstSeenUnixTimestamp", 1000 + i}, {"lastSeenUnixTimestamp", 2000.9 + i}});
  }
  json::object result{{"count", to - from}, {"records", std::move(records)}};
  // A JSON null counts as present: std::nullopt leaves the field out, while json::value(nullptr)
  // writes it as null. The end-of-walk cases need both.
  if (next) result["nextPageSearchAfter"] = *next;
  return json::object{{"search", "example.com"}, {"result", std::move(result)}};
}

// Matches a request by its upstream cursor; an empty one marks the request for the first batch.
auto cursorIs(std::string c) { return Field(&upstream::GetSubdomainsParams::SearchAfter, c); }

mcp::CallToolRequest subdomainCall(const json::value& arguments) {
  mcp::CallToolRequest req;
  req.name = "subdomain_lookup";
  req.arguments = arguments;
  return req;
}

// The parts of a successful answer that the tests look at, copied out of the response body.
struct SubdomainPage {
  json::array rows;
  json::object pagination;
  bool truncated = false;
  std::string token() const { return testing::nextToken(pagination); }
};

// The base fixture supplies the fake client, the clock and the default context used here.
class SubdomainLookupTest : public testing::PagedToolTest {
 protected:
  std::shared_ptr<SubdomainLookupTool> make(long long cacheMB = 100) {
    auto tool = NewSubdomainLookupToolWithCache(client, cacheMB, clock);
    EXPECT_TRUE(tool) << tool.error().text();
    return *tool;
  }

  SubdomainPage next(SubdomainLookupTool& tool, json::object args) { return next(tool, std::move(args), ctx); }
  SubdomainPage next(SubdomainLookupTool& tool, json::object args, const core::Context& c) {
    const json::object body = testing::successBody(tool.Handle(c, subdomainCall(args)));
    // Without a body there is nothing to read, and at() would throw on the missing keys; an empty
    // page lets the test's own checks report the problem.
    if (body.empty()) return {};
    return {body.at("result").as_array(), body.at("pagination").as_object(),
            body.at("truncated_at_upstream_cap").as_bool()};
  }
};

// Two batches (1200 rows, then 100) walked in pages of 500: 500, 500, 200,
// then the jump to the second batch; one upstream request per batch, every
// row once, sorted within its batch.
TEST_F(SubdomainLookupTest, WalksAcrossBatches) {
  auto tool = make();
  // WillOnce also proves the caching: pages 2 and 3 come from the batch already fetched, and a
  // second request with the same cursor would fail the test.
  EXPECT_CALL(client, GetSubdomains(_, "", cursorIs(""))).WillOnce(Return(upstream::JsonResult(batch(0, 1200, "c2"))));
  EXPECT_CALL(client, GetSubdomains(_, "", cursorIs("c2")))
      .WillOnce(Return(upstream::JsonResult(batch(1200, 1300, json::string("")))));

  // total_count is the size of the current batch, not of the whole walk, while page_number keeps
  // counting across batches. limit reports the rows actually on the page: page 3 has 1200 - 2 *
  // 500 = 200. has_more stays true there because the cursor "c2" is still to be followed.
  const struct {
    std::int64_t total, pageNumber, limit;
    bool hasMore, truncated;
  } want[] = {{1200, 1, 500, true, true}, {1200, 2, 500, true, true}, {1200, 3, 200, true, true},
              {100, 4, 100, false, false}};
  std::vector<std::string> names;
  std::string token;
  for (const auto& w : want) {
    SCOPED_TRACE(w.pageNumber);
    json::object args{{"domain_name", "example.com"}};
    // The first call carries no token; each later call repeats the same domain with the token from
    // the page before.
    if (!token.empty()) args["next_page_token"] = token;
    const SubdomainPage p = next(*tool, args);
    EXPECT_EQ(p.pagination.at("total_count"), w.total);
    EXPECT_EQ(p.pagination.at("page_number"), w.pageNumber);
    EXPECT_EQ(p.pagination.at("limit"), w.limit);
    EXPECT_EQ(p.pagination.at("has_more"), w.hasMore);
    EXPECT_EQ(p.truncated, w.truncated);
    for (const auto& r : p.rows) names.emplace_back(r.at("subdomain").as_string());
    token = p.token();
    // A token is present exactly when has_more is true, so a client can stop on either sign.
    EXPECT_EQ(token.empty(), !w.hasMore);
  }
  ASSERT_EQ(names.size(), 1300u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // A set drops duplicates, so an unchanged size of 1300 means no row was served twice.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 1300u);
}

// Malformed records are kept as far as possible. A missing domain becomes "" and so sorts first,
// and an entry that is not an object is dropped. Timestamps are cut toward zero (-5.7 gives -5),
// held to the 64-bit range (1e300 gives the largest value), and set to 0 when absent or not a
// number.
TEST_F(SubdomainLookupTest, RowsAsWritten) {
  auto tool = make();
  EXPECT_CALL(client, GetSubdomains(_, "", _))
      .WillOnce(Return(upstream::JsonResult(json::parse(R"({"result":{"records":[
          {"domain":"b.example.com","firstSeenUnixTimestamp":-5.7,"lastSeenUnixTimestamp":"soon"},
          {"firstSeenUnixTimestamp":1},
          "not a row",
          {"domain":"a.example.com","firstSeenUnixTimestamp":1e300,"lastSeenUnixTimestamp":7}],
          "nextPageSearchAfter":""}})")
                                                  .as_object())));
  const SubdomainPage p = next(*tool, {{"domain_name", "example.com"}});
  EXPECT_EQ(json::serialize(p.rows),
            R"([{"subdomain":"","firstSeenUnixTimestamp":1,"lastSeenUnixTimestamp":0},)"
            R"({"subdomain":"a.example.com","firstSeenUnixTimestamp":9223372036854775807,"lastSeenUnixTimestamp":7},)"
            R"({"subdomain":"b.example.com","firstSeenUnixTimestamp":-5,"lastSeenUnixTimestamp":0}])");
  EXPECT_FALSE(p.truncated);
}

// How an answer ends the walk: what the page says about further rows.
TEST_F(SubdomainLookupTest, EndsOfTheWalk) {
  struct Case {
    std::string name;
    json::object answer;
    bool hasMore, truncated;
  };
  // Only an empty text cursor together with a proper record list counts as complete. A cursor that
  // is absent, null or of another type also ends the walk, but the page is marked truncated
  // because nothing shows that the upstream had no more rows.
  const Case cases[] = {
      {"complete", batch(0, 3, json::string("")), false, false},
      {"a further batch", batch(0, 3, json::string("more")), true, true},
      {"cursor absent", batch(0, 3, std::nullopt), false, true},
      {"cursor null", batch(0, 3, json::value(nullptr)), false, true},
      {"cursor not text", batch(0, 3, json::value(7)), false, true},
      {"no result", json::object{{"search", "example.com"}}, false, true},
      {"records not a list", json::parse(R"({"result":{"records":{},"nextPageSearchAfter":""}})").as_object(), false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own client and tool; with a shared tool, the same domain would be
    // answered from the cache of the case before. StrictMock turns any other client call into a
    // failure.
    StrictMock<FakeWhoisClient> fresh;
    auto tool = *NewSubdomainLookupToolWithCache(fresh, 100, clock);
    EXPECT_CALL(fresh, GetSubdomains(_, "", _)).WillOnce(Return(upstream::JsonResult(c.answer)));
    const SubdomainPage p = next(*tool, {{"domain_name", "example.com"}});
    EXPECT_EQ(p.pagination.at("has_more"), c.hasMore);
    EXPECT_EQ(p.truncated, c.truncated);
  }
}

// A cursor that comes back unchanged is never followed again.
TEST_F(SubdomainLookupTest, RepeatingCursorEndsTheWalk) {
  auto tool = make();
  EXPECT_CALL(client, GetSubdomains(_, "", cursorIs(""))).WillOnce(Return(upstream::JsonResult(batch(0, 3, "r1"))));
  // Answering "r1" with "r1" again would loop forever if followed. The second page therefore
  // reports no further rows, yet stays truncated because the end was not reached.
  EXPECT_CALL(client, GetSubdomains(_, "", cursorIs("r1"))).WillOnce(Return(upstream::JsonResult(batch(3, 6, "r1"))));
  const SubdomainPage first = next(*tool, {{"domain_name", "example.com"}});
  const SubdomainPage second = next(*tool, {{"domain_name", "example.com"}, {"next_page_token", first.token()}});
  EXPECT_EQ(second.rows.size(), 3u);
  EXPECT_EQ(second.pagination.at("has_more"), false);
  EXPECT_TRUE(second.truncated);
}

TEST_F(SubdomainLookupTest, ArgumentsAndTokens) {
  auto tool = make();
  // A single request serves both pages, and the rejected calls further down must not cause
  // another.
  EXPECT_CALL(client, GetSubdomains(_, "", cursorIs(""))).WillOnce(Return(upstream::JsonResult(batch(0, 30, ""))));
  const SubdomainPage first = next(*tool, {{"domain_name", "example.com"}, {"limit", 10}});
  ASSERT_FALSE(first.token().empty());
  // Another letter case of the domain is the same query; the walk's page size holds.
  const SubdomainPage second =
      next(*tool, {{"domain_name", "EXAMPLE.COM"}, {"limit", 500}, {"next_page_token", first.token()}});
  // The token's page size of 10 wins over the 500 passed with it.
  EXPECT_EQ(second.rows.size(), 10u);
  EXPECT_EQ(second.pagination.at("page_number"), 2);

  // A well-formed token issued for another tool, so the refusal must come from its scope and not
  // from a decoding error.
  const std::string history = pagination::GenerateTokenFrom(pagination::NewScope("whois_history", {"x", "default"}),
                                                            pagination::Token{.Start = 1, .Limit = 1});
  // The rows also fix the order of the checks. search_after is refused even with no domain_name
  // given, and a limit of 0 is refused although the token would override the limit anyway.
  const std::pair<json::object, std::string> cases[] = {
      {{{"domain_name", "example.com"}, {"searchAfter", "x"}},
       R"(invalid parameter "searchAfter": use "next_page_token" instead)"},
      {{{"search_after", 1}}, R"(invalid parameter "search_after": use "next_page_token" instead)"},
      {{{"domain_name", ""}}, R"(validation failed: "domain_name" is required and cannot be empty)"},
      {{{"domain_name", "example.com"}, {"limit", 501}}, "limit must be between 1 and 500"},
      {{{"domain_name", "example.com"}, {"limit", 0}, {"next_page_token", first.token()}},
       "limit must be between 1 and 500"},
      {{{"domain_name", "example.org"}, {"next_page_token", first.token()}},
       "invalid next_page_token: this token continues a query with different arguments, such as another "
       "domain_name or other filters; resend it with exactly the arguments of the call that returned it, or start "
       "the query again without next_page_token"},
      {{{"domain_name", "example.com"}, {"next_page_token", history}},
       "invalid next_page_token: this token was issued by whois_history, not this tool; use the next_page_token "
       "from this tool's own response, or start the query again without next_page_token"},
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(want);
    auto r = tool->Handle(ctx, subdomainCall(args));
    // Bad arguments come back as a failed result, unlike upstream failures, which arrive as a
    // successful result marked isError.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), want);
  }
}

TEST_F(SubdomainLookupTest, UpstreamFailure) {
  auto tool = make();
  // Two requests for the same key and domain: a failure must not be cached, or the second call
  // would never reach the client.
  EXPECT_CALL(client, GetSubdomains(_, "", _))
      .Times(2)
      .WillRepeatedly(Return(upstream::JsonResult(core::Error::Of(upstream::HTTPStatusError{503, "503 Service Unavailable"}))));
  auto r = tool->Handle(ctx, subdomainCall(json::object{{"domain_name", "example.com"}}));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->isError);
  EXPECT_EQ(response::ResultCause(*r), "upstream_5xx");
  EXPECT_TRUE(r->content.at(0).text.starts_with("failed to get subdomains: ")) << r->content.at(0).text;
  // The direct path returns the failure as an error with the same prefix, leaving the caller to
  // turn it into a response.
  auto direct = tool->FetchCached(ctx, "", "example.com");
  ASSERT_FALSE(direct);
  EXPECT_TRUE(direct.error().text().starts_with("failed to get subdomains: ")) << direct.error().text();
}

// bulk_subdomain_lookup's first batches and the tool's are one cache entry
// per API key and domain.
TEST_F(SubdomainLookupTest, FetchCachedSharesTheFirstBatch) {
  auto tool = make();
  // Exactly one request per API key is expected; the later call under k1 must find this batch
  // although its domain is written in another letter case.
  EXPECT_CALL(client, GetSubdomains(_, "k1", cursorIs(""))).WillOnce(Return(upstream::JsonResult(batch(0, 5, "n"))));
  EXPECT_CALL(client, GetSubdomains(_, "k2", cursorIs(""))).WillOnce(Return(upstream::JsonResult(batch(0, 2, ""))));
  auto rows = tool->FetchCached(ctx, "k1", "Example.com");
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_EQ((*rows)->size(), 5u);
  // The batch arrives in reverse order, so seeing host-00000 first shows that the cached rows are
  // already sorted.
  EXPECT_EQ((*rows)->front().Subdomain, "host-00000.example.com");
  const SubdomainPage p = next(*tool, {{"domain_name", "example.com"}}, callctx::WithToken(ctx, "k1"));  // from the cache
  EXPECT_EQ(p.rows.size(), 5u);
  // The cursor "n" is kept with the cached rows; otherwise this page would wrongly look complete.
  EXPECT_TRUE(p.truncated);
  // Another key gets its own two rows, not the five cached for k1.
  auto other = tool->FetchCached(ctx, "k2", "example.com");
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)->size(), 2u);
}

TEST(SubdomainCacheKey, Layout) {
  const std::string emptyKeyScope = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  // The domain is lower-cased, and an empty cursor adds no segment of its own.
  EXPECT_EQ(subdomainCacheKey("", "Example.COM", ""), "subdomains:" + emptyKeyScope + ":example.com");
  // The cursor enters as the first 8 bytes of its SHA-256 ("abc": ba7816bf...).
  EXPECT_EQ(subdomainCacheKey("", "example.com", "abc"),
            "subdomains:pba7816bf8f01cfea:" + emptyKeyScope + ":example.com");
  // Results may differ between API keys, so they must not share an entry.
  EXPECT_NE(subdomainCacheKey("k1", "example.com", ""), subdomainCacheKey("k2", "example.com", ""));
  // The key's own text must not be readable in the cache key.
  EXPECT_EQ(subdomainCacheKey("k1", "example.com", "").find("k1"), std::string::npos);
}

}  // namespace
}  // namespace velloran::tools
