/*
 * Exercises the whois_history tool against a fake upstream client: argument checks, preview and
 * purchase modes, paging by token, and reuse of a bought record list. The paging tests build an
 * upstream answer with history(), set an expectation on GetWhoisHistory, send a request made by
 * call() through Handle(), and unpack the answer with page(). The token of one page goes into the
 * next request, and the number of upstream calls allowed shows whether the stored list was used.
 * Expectations have to be in place before Handle() runs. The last two tests check record sorting
 * and the published schema without an upstream call.
 */
#include "tools/research/whois_history_tool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <future>
#include <limits>
#include <thread>

#include "args/errors.hpp"
#include "callctx/values.hpp"
#include "core/crypto.hpp"
#include "paged_tool_test.hpp"
#include "pagination/page_token.hpp"
#include "response/response.hpp"
#include "upstream/errors.hpp"

namespace velloran::tools {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SaveArg;
using ::testing::StrictMock;
using velloran::testing::FakeWhoisClient;

// Expected for each case of TokensBindTheQuery that changes the query. The whole text is compared,
// so rewording the message in the tool means changing it here too.
constexpr std::string_view kDifferentArguments =
    "invalid next_page_token: this token continues a query with different arguments, such as another domain_name "
    "or other filters; resend it with exactly the arguments of the call that returned it, or start the query again "
    "without next_page_token";

// history(): an upstream answer of `n` records, oldest first as the upstream
// sends them; record i is the i-th oldest.
json::object history(int n) {
  json::array records;
  for (int i = 0; i < n; ++i) {
    char date[32];
    // The day stays within 1..28, so the date exists in every month, and dates rise strictly with
    // i: record 30 is 2000-02-03, record 249 is 2000-09-26 and record 336 starts 2001-01-01.
    // Newest first is therefore the same as descending id, which the paging tests rely on.
    std::snprintf(date, sizeof date, "%04d-%02d-%02dT00:00:00+00:00", 2000 + i / (12 * 28), 1 + i / 28 % 12,
                  1 + i % 28);
    records.push_back(json::object{{"id", i}, {"createdDateISO8601", date}, {"domainName", "example.com"}});
  }
  return json::object{{"recordsCount", n}, {"records", std::move(records)}};
}

// Takes any JSON value, so a test can pass parsed text as well as an object it has filled in step
// by step.
mcp::CallToolRequest call(const json::value& arguments) {
  mcp::CallToolRequest req;
  req.name = "whois_history";
  req.arguments = arguments;
  return req;
}

// Page: what one successful call answered.
struct Page {
  json::array records;
  json::object pagination;
  // Empty when the answer offers no further page; WalkBuysOnce checks this against has_more.
  std::string token() const { return testing::nextToken(pagination); }
};

class WhoisHistoryTest : public testing::PagedToolTest {
 protected:
  // The tool gets the fixture's client and clock, so a test can set expectations and move time by
  // hand. A failed construction is reported with EXPECT_TRUE because the ASSERT macros only work
  // in functions that return void.
  std::shared_ptr<WhoisHistoryTool> make(long long cacheMB = 100) {
    auto tool = NewWhoisHistoryToolWithCache(client, cacheMB, clock);
    EXPECT_TRUE(tool) << tool.error().text();
    return *tool;
  }

  static Page page(const core::Result<mcp::CallToolResult>& r) {
    const json::object body = testing::successBody(r);
    // An empty body gives an empty Page, so the at() lookups below do not throw when there was no
    // usable answer. It is left to the caller's expectations on records and pagination to notice.
    if (body.empty()) return {};
    return {body.at("records").as_array(), body.at("pagination").as_object()};
  }
};

TEST_F(WhoisHistoryTest, PreviewByDefault) {
  auto tool = make();
  upstream::GetWhoisHistoryParams sent;
  // SaveArg counts from zero, so this copies the third argument, the query parameters, into sent
  // before the answer is returned.
  EXPECT_CALL(client, GetWhoisHistory(_, "", _))
      .WillOnce(DoAll(SaveArg<2>(&sent), Return(upstream::JsonResult(json::object{{"recordsCount", 42.9}}))));
  const Page p = page(tool->Handle(ctx, call(json::parse(R"({"domain_name":"Example.COM"})"))));
  EXPECT_EQ(sent.DomainName, "Example.COM");  // sent as given
  EXPECT_EQ(sent.Mode, "preview");
  EXPECT_EQ(sent.SkipLiveWhois, 0);
  EXPECT_TRUE(p.records.empty());
  // The upstream count of 42.9 is cut to 42, not rounded to 43. A preview brings no records, so
  // limit is 0 and no next page is offered although the total is above zero.
  EXPECT_EQ(json::serialize(p.pagination), R"({"total_count":42,"page_number":1,"limit":0,"has_more":false})");
}

// 250 records in pages of 100, 100 and 50, bought once: later pages give
// only the domain and the token.
TEST_F(WhoisHistoryTest, WalkBuysOnce) {
  auto tool = make();
  upstream::GetWhoisHistoryParams sent;
  // WillOnce makes a second upstream call fail the test, so pages 2 and 3 must come from the list
  // stored by page 1.
  EXPECT_CALL(client, GetWhoisHistory(_, "", _))
      .WillOnce(DoAll(SaveArg<2>(&sent), Return(upstream::JsonResult(history(250)))));

  std::vector<std::int64_t> ids;
  std::string token;
  // The limit in the answer is the number of records on the page, not the size asked for: 250 -
  // 200 leaves 50 on page 3.
  const struct {
    std::int64_t limit, pageNumber;
    bool hasMore;
  } want[] = {{100, 1, true}, {100, 2, true}, {50, 3, false}};
  for (const auto& w : want) {
    json::object args{{"domain_name", "example.com"}};
    // Only the first request says preview_mode false. The later ones leave it out, and the token
    // has to keep the walk on the purchased list instead of falling back to the preview default.
    if (token.empty()) {
      args["preview_mode"] = false;
    } else {
      args["next_page_token"] = token;
    }
    const Page p = page(tool->Handle(ctx, call(args)));
    EXPECT_EQ(p.pagination.at("total_count"), 250);
    EXPECT_EQ(p.pagination.at("page_number"), w.pageNumber);
    EXPECT_EQ(p.pagination.at("limit"), w.limit);
    EXPECT_EQ(p.pagination.at("has_more"), w.hasMore);
    EXPECT_EQ(static_cast<std::int64_t>(p.records.size()), w.limit);
    for (const auto& r : p.records) ids.push_back(r.at("id").as_int64());
    token = p.token();
    EXPECT_EQ(token.empty(), !w.hasMore);
  }
  EXPECT_EQ(sent.Mode, "purchase");
  // Every record once, newest first.
  ASSERT_EQ(ids.size(), 250u);
  // Ids follow the dates, so ids[0] is 249, ids[100], the first of page 2, is 149, and ids[249] is
  // 0. A gap or a repeat at a page border would break the sequence.
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], 249 - static_cast<std::int64_t>(i));
}

TEST_F(WhoisHistoryTest, TokensBindTheQuery) {
  auto tool = make();
  // The number of purchases is left open here, since the test is about which tokens are accepted.
  EXPECT_CALL(client, GetWhoisHistory(_, "", _)).WillRepeatedly(Return(upstream::JsonResult(history(150))));
  // 150 records at the default page size of 100 leave a second page, so a token is issued that
  // continues at index 100.
  const std::string token =
      page(tool->Handle(ctx, call(json::parse(R"({"domain_name":"example.com","preview_mode":false})")))).token();
  ASSERT_FALSE(token.empty());

  struct Case {
    std::string name;
    json::object args;
    std::string want;  // "" for accepted
  };
  const Case cases[] = {
      {"another domain", {{"domain_name", "example.org"}}, std::string(kDifferentArguments)},
      {"preview asked for", {{"domain_name", "example.com"}, {"preview_mode", true}}, std::string(kDifferentArguments)},
      {"a date filter added", {{"domain_name", "example.com"}, {"since_date", "2020-01-01"}},
       std::string(kDifferentArguments)},
      {"skip flag changed", {{"domain_name", "example.com"}, {"skip_live_whois_records", true}},
       std::string(kDifferentArguments)},
      {"letter case of the domain", {{"domain_name", "EXAMPLE.com"}}, ""},
      {"preview_mode false said again", {{"domain_name", "example.com"}, {"preview_mode", false}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::object args = c.args;
    args["next_page_token"] = token;
    auto r = tool->Handle(ctx, call(args));
    // An accepted token gives the remaining 150 - 100 = 50 records. A refused one is a handler
    // error with no page to read, so it is checked separately below.
    if (c.want.empty()) {
      EXPECT_EQ(page(r).records.size(), 50u);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
  }

  // A subdomain_lookup token is another tool's.
  const std::string foreign = pagination::GenerateTokenFrom(pagination::NewScope("subdomain_lookup", {"example.com"}),
                                                            pagination::Token{.Start = 500, .Limit = 500});
  // The domain is the same as in the foreign scope, which is not enough: the tool name in the
  // scope must match as well, and the message names the tool that issued the token.
  auto r = tool->Handle(ctx, call(json::object{{"domain_name", "example.com"}, {"next_page_token", foreign}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "invalid next_page_token: this token was issued by subdomain_lookup, not this tool; use the "
            "next_page_token from this tool's own response, or start the query again without next_page_token");
}

// The first call's page size holds for the walk; a limit outside 1..100 is
// refused even next to a valid token.
TEST_F(WhoisHistoryTest, PageSize) {
  auto tool = make();
  EXPECT_CALL(client, GetWhoisHistory(_, "", _)).WillOnce(Return(upstream::JsonResult(history(100))));
  const Page first =
      page(tool->Handle(ctx, call(json::parse(R"({"domain_name":"a.com","preview_mode":false,"limit":30})"))));
  EXPECT_EQ(first.records.size(), 30u);
  // The limit of 100 is in range but has no effect: the token carries 30, so this page holds
  // indexes 30 to 59 of the sorted list and is number 2.
  const Page second =
      page(tool->Handle(ctx, call(json::object{{"domain_name", "a.com"}, {"limit", 100}, {"next_page_token", first.token()}})));
  EXPECT_EQ(second.records.size(), 30u);
  EXPECT_EQ(second.pagination.at("page_number"), 2);
  // 0 and 101 are the nearest values outside the range. The token is a good one, so only the limit
  // can cause the refusal.
  for (int bad : {0, 101}) {
    auto r = tool->Handle(ctx, call(json::object{{"domain_name", "a.com"}, {"limit", bad}, {"next_page_token", first.token()}}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "limit must be between 1 and 100");
  }
}

// A token may carry any offset its signer wrote: the page number saturates
// instead of overflowing, and a page past the end is empty.
TEST_F(WhoisHistoryTest, ExtremeOffsets) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  auto tool = make();
  EXPECT_CALL(client, GetWhoisHistory(_, "", _)).WillOnce(Return(upstream::JsonResult(history(3))));
  // Tokens are made by hand here because a walk over three records would not produce such offsets.
  // The scope must equal the one the tool derives for a plain query on a.com, or the token would
  // be refused for different arguments before its offset matters.
  const std::string scope = pagination::NewScope("whois_history", {"a.com", "default"});
  // The page number is start / limit + 1, held at the largest 64-bit value. With start kMax and
  // limit 1 the sum would overflow and stays at kMax; kMax - 1 reaches kMax exactly; with limit
  // 100 the quotient leaves room, so kMax / 100 + 1 needs no clamping.
  const struct {
    std::int64_t start, limit, pageNumber;
  } cases[] = {{kMax, 1, kMax}, {kMax - 1, 1, kMax}, {kMax, 100, kMax / 100 + 1}};
  // The first case buys the three records. The other two continue the same query and must read the
  // stored list, as WillOnce allows no second purchase.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    const std::string token = pagination::GenerateTokenFrom(scope, pagination::Token{.Start = c.start, .Limit = c.limit});
    const Page p = page(tool->Handle(ctx, call(json::object{{"domain_name", "a.com"}, {"next_page_token", token}})));
    EXPECT_TRUE(p.records.empty());
    EXPECT_EQ(p.pagination.at("page_number"), c.pageNumber);
    EXPECT_EQ(p.pagination.at("has_more"), false);
  }
}

// Argument errors never reach the upstream (the strict fake would fail).
TEST_F(WhoisHistoryTest, ArgumentErrors) {
  const std::string kInvalid =
      "failed to parse tool input: invalid input provided to the tool: check the parameter types and structure, "
      "then try again your query with the correct parameters";
  // Some rows also fix the order of the checks: cursor is reported even though domain_name is
  // missing, and of page_token and cursor together only page_token is named. A null value does not
  // excuse search_after. Dates must exist in the calendar, so 2024-02-30 is refused, and need
  // two-digit months, so 2024-1-05 is too.
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"domain_name":"a.com","limit":"ten"})", kInvalid},
      {R"({"domain_name":"a.com","limit":1.5})", kInvalid},
      {R"({"cursor":"x"})", R"(invalid parameter "cursor": use "next_page_token" instead)"},
      {R"({"domain_name":"a.com","search_after":null})", R"(invalid parameter "search_after": use "next_page_token" instead)"},
      {R"({"domain_name":"a.com","page_token":"x","cursor":"y"})", R"(invalid parameter "page_token": use "next_page_token" instead)"},
      {R"({"limit":5})", R"(validation failed: "domain_name" is required and cannot be empty)"},
      {R"({"domain_name":"a.com","limit":0})", "limit must be between 1 and 100"},
      {R"({"domain_name":"a.com","since_date":"2024-02-30"})",
       "validation failed: since_date must be in YYYY-MM-DD format, got: 2024-02-30"},
      {R"({"domain_name":"a.com","expired_date_to":""})",
       "validation failed: expired_date_to must be in YYYY-MM-DD format, got: "},
      {R"({"domain_name":"a.com","created_date_from":"2024-1-05"})",
       "validation failed: created_date_from must be in YYYY-MM-DD format, got: 2024-1-05"},
      {R"({"domain_name":"a.com","next_page_token":"%%%"})", "invalid next_page_token: invalid base64 encoding"},
      {R"({"domain_name":"a.com","next_page_token":""})", "invalid next_page_token: invalid JSON format"},
  };
  auto tool = make();
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(args);
    auto r = tool->Handle(ctx, call(json::parse(args)));
    // The error is read next, so a call that succeeds has to stop the test here.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), want);
  }
}

TEST_F(WhoisHistoryTest, FiltersReachTheUpstream) {
  auto tool = make();
  upstream::GetWhoisHistoryParams sent;
  EXPECT_CALL(client, GetWhoisHistory(_, "", _))
      .WillOnce(DoAll(SaveArg<2>(&sent), Return(upstream::JsonResult(history(1)))));
  // The bounds given belong to different filters, so a value that lands in the wrong field shows
  // up. The returned page is ignored; only the saved parameters matter.
  page(tool->Handle(ctx, call(json::parse(R"({"domain_name":"a.com","preview_mode":false,
      "skip_live_whois_records":true,"since_date":"2020-01-02","created_date_to":"2021-03-04",
      "expired_date_from":"2022-05-06"})"))));
  EXPECT_EQ(sent.Mode, "purchase");
  // The upstream flag is a number: true becomes 1, and PreviewByDefault shows 0 when the option is
  // left out.
  EXPECT_EQ(sent.SkipLiveWhois, 1);
  EXPECT_EQ(sent.SinceDate, "2020-01-02");
  EXPECT_EQ(sent.CreatedDateFrom, "");
  EXPECT_EQ(sent.CreatedDateTo, "2021-03-04");
  EXPECT_EQ(sent.ExpiredDateFrom, "2022-05-06");
}

// An upstream failure is an error result with its cause; nothing is cached,
// so the next call asks again.
TEST_F(WhoisHistoryTest, UpstreamFailure) {
  auto tool = make();
  // The actions run in the order written, first the refusal and then three records. If the failure
  // were stored, the second action would never run and the test would fail.
  EXPECT_CALL(client, GetWhoisHistory(_, "", _))
      .WillOnce(Return(upstream::JsonResult(core::Error::Of(upstream::UnauthorizedError{"Access restricted."}))))
      .WillOnce(Return(upstream::JsonResult(history(3))));
  auto r = tool->Handle(ctx, call(json::parse(R"({"domain_name":"a.com","preview_mode":false})")));
  // An upstream failure still gives ok(), with isError set inside the result, unlike an argument
  // error, which makes ok() false.
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->isError);
  EXPECT_EQ(response::ResultCause(*r), "upstream_refused");
  EXPECT_TRUE(r->content.at(0).text.starts_with("failed to get whois history: ")) << r->content.at(0).text;
  EXPECT_EQ(page(tool->Handle(ctx, call(json::parse(R"({"domain_name":"a.com","preview_mode":false})")))).records.size(),
            3u);
}

// With caching off, or once the list has expired, every page buys again.
TEST_F(WhoisHistoryTest, RefetchWithoutALiveList) {
  for (const bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "expired" : "no cache");
    // A new mock for each round keeps the call counts apart, so each round must see exactly two
    // purchases.
    StrictMock<FakeWhoisClient> fresh;
    auto made = NewWhoisHistoryToolWithCache(fresh, cached ? 100 : 0, clock);
    ASSERT_TRUE(made);
    auto tool = *made;
    EXPECT_CALL(fresh, GetWhoisHistory(_, "", _)).Times(2).WillRepeatedly(Return(upstream::JsonResult(history(150))));
    const Page first = page(tool->Handle(ctx, call(json::parse(R"({"domain_name":"a.com","preview_mode":false})"))));
    // Half an hour is enough to expire the stored list but not the token, which still continues at
    // index 100.
    if (cached) clock.advance(30min);
    const Page second =
        page(tool->Handle(ctx, call(json::object{{"domain_name", "a.com"}, {"next_page_token", first.token()}})));
    EXPECT_EQ(second.records.size(), 50u);
    // The sorted ids run from 149 down to 0, so index 100 is id 49: the refetched list is put in
    // the same order before the page is cut.
    EXPECT_EQ(second.records.at(0).at("id"), 49);
  }
}

// Lists are kept per API key: a caller never gets another key's purchase.
TEST_F(WhoisHistoryTest, ListsArePerKey) {
  auto tool = make();
  // The two lists differ in length, so an answer from the wrong one shows in the record count.
  // Each key may buy once, so the second round of calls must come from the stored lists.
  EXPECT_CALL(client, GetWhoisHistory(_, "key-a", _)).WillOnce(Return(upstream::JsonResult(history(2))));
  EXPECT_CALL(client, GetWhoisHistory(_, "key-b", _)).WillOnce(Return(upstream::JsonResult(history(3))));
  const json::value args = json::parse(R"({"domain_name":"a.com","preview_mode":false})");
  const auto a = callctx::WithToken(ctx, "key-a"), b = callctx::WithToken(ctx, "key-b");
  EXPECT_EQ(page(tool->Handle(a, call(args))).records.size(), 2u);
  EXPECT_EQ(page(tool->Handle(b, call(args))).records.size(), 3u);
  EXPECT_EQ(page(tool->Handle(a, call(args))).records.size(), 2u);
  EXPECT_EQ(page(tool->Handle(b, call(args))).records.size(), 3u);
}

// Simultaneous first calls of one query share one purchase and all answer.
TEST_F(WhoisHistoryTest, SimultaneousFirstCallsBuyOnce) {
  auto tool = make();
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  // The buying call is held until the gate opens, which gives the other threads a chance to arrive
  // while the purchase is still pending.
  EXPECT_CALL(client, GetWhoisHistory(_, "", _)).WillOnce([&](auto&&...) {
    opened.wait();
    return upstream::JsonResult(history(120));
  });
  const json::value args = json::parse(R"({"domain_name":"a.com","preview_mode":false})");
  std::vector<std::future<core::Result<mcp::CallToolResult>>> calls;
  // launch::async gives each call its own thread; deferred calls would run one after another
  // inside get() and never overlap. The lambdas borrow tool, args and ctx, which outlive the
  // futures.
  for (int i = 0; i < 8; ++i) calls.push_back(std::async(std::launch::async, [&] { return tool->Handle(ctx, call(args)); }));
  // Has to come before get(): the purchase waits for the gate, so collecting results first would
  // hang.
  gate.set_value();
  for (auto& c : calls) EXPECT_EQ(page(c.get()).records.size(), 100u);
}

TEST(WhoisHistorySort, NewestFirstThenUndated) {
  const json::array in = json::parse(R"([
      {"id":1,"createdDateISO8601":"2020-01-01T00:00:00Z"},
      {"id":2},
      "not a record",
      {"id":3,"createdDateISO8601":"2023-05-01T00:00:00Z"},
      {"id":4,"createdDateISO8601":12345},
      {"id":5,"createdDateISO8601":"2021-07-01T00:00:00Z"},
      {"id":6,"createdDateISO8601":null}])")
                             .as_array();
  std::vector<std::int64_t> ids;
  // historyOrder gives positions in the input, not records. The plain string at position 2 must be
  // left out, since at("id") would throw on it.
  for (const std::size_t i : historyOrder(in)) ids.push_back(in[i].at("id").as_int64());
  // The dated records of 2023, 2021 and 2020 come first. A missing, numeric or null date counts as
  // undated, and those records keep their input order 2, 4, 6.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{3, 5, 1, 2, 4, 6}));
}

TEST(WhoisHistoryDefinition, Schema) {
  StrictMock<FakeWhoisClient> client;
  auto tool = NewWhoisHistoryToolWithCache(client, 0);
  ASSERT_TRUE(tool);
  const mcp::ToolDefinition& def = (*tool)->definition();
  EXPECT_EQ(def.name, "whois_history");
  EXPECT_EQ(def.annotations.title, "Whois History");
  EXPECT_EQ(def.annotations.readOnlyHint, true);
  EXPECT_EQ(def.annotations.destructiveHint, false);
  EXPECT_EQ(def.annotations.idempotentHint, true);
  EXPECT_EQ(def.annotations.openWorldHint, true);
  EXPECT_FALSE(mcp::validateToolDefinition(def));
  EXPECT_EQ(def.inputSchema.at("required"), json::parse(R"(["domain_name"])"));
  const json::object& props = def.inputSchema.at("properties").as_object();
  std::vector<std::string> names;
  // Boost.JSON objects iterate in insertion order, so the comparison below fixes the declared
  // order as well as the names.
  for (const auto& p : props) names.emplace_back(p.key());
  EXPECT_EQ(names, (std::vector<std::string>{"domain_name", "limit", "next_page_token", "preview_mode",
                                             "skip_live_whois_records", "since_date", "created_date_from",
                                             "created_date_to", "updated_date_from", "updated_date_to",
                                             "expired_date_from", "expired_date_to"}));
  EXPECT_EQ(props.at("limit").at("type"), "number");
  EXPECT_EQ(props.at("limit").at("default"), 100);
  EXPECT_EQ(props.at("preview_mode").at("default"), true);
}

}  // namespace
}  // namespace velloran::tools
