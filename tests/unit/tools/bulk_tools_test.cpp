// The bulk tools over the gmock fake client: what each sends upstream for
// its arguments, what it refuses before sending anything, and the envelope
// it answers with.
#include <boost/json/parse.hpp>
#include <mutex>
#include <optional>

#include "callctx/values.hpp"
#include "lookup_test_support.hpp"
#include "tools/bulk/bulk_vpn_proxy_detection_tool.hpp"
#include "tools/bulk/fanout_tools.hpp"
#include "tools/bulk/jobid.hpp"
#include "tools/bulk/native_job_tools.hpp"
#include "tools/research/subdomain_lookup_tool.hpp"
#include "unit/mcp/fixtures.hpp"
#include "upstream/errors.hpp"

namespace velloran::tools {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::_;
using ::testing::Return;
using ::testing::StrictMock;
using testing::call;
using testing::kInvalidInput;
using velloran::testing::FakeWhoisClient;

// Serves as the caller's token put in the context and as the key that signs job ids. Tests that
// decode a job_id depend on both being the same value.
constexpr std::string_view kKey = "sim-key-A";

// Answer: what a bulk tool answered, read back.
struct Answer {
  bool isError = false;
  std::string cause;      // _meta.errorCause
  // A copy, so it stays valid after the parsed document in read() is gone.
  json::object envelope;  // under velloranapi_response
};

// Parses the first content entry as JSON and takes the object under velloranapi_response. It suits
// tools whose answers use that key; tests that construct a tool with "acme" get acme_response
// instead and parse the text themselves. A missing key or wrong type makes Boost.JSON throw, which
// fails the test.
Answer read(const mcp::CallToolResult& r) {
  Answer a;
  a.isError = r.isError;
  // Success answers need not carry an errorCause, so its absence leaves `cause` empty instead of
  // throwing.
  if (const auto* c = r.meta.if_contains("errorCause")) a.cause = std::string(c->as_string());
  a.envelope = json::parse(r.content.at(0).text).as_object().at("velloranapi_response").as_object();
  return a;
}

// rowSummary(): each row as "input ok" or "input CODE".
std::string rowSummary(const json::object& env) {
  std::string out;
  // An envelope without results gives an empty string. The job tests use that to tell an answer
  // with progress only from one with rows.
  if (const auto* rs = env.if_contains("results")) {
    for (const auto& r : rs->as_array()) {
      const auto& o = r.as_object();
      if (!out.empty()) out += ", ";
      // The error object is read only when ok is false, because at() throws on a missing member.
      // Two rows come out as "a.com ok, down.com UPSTREAM_ERROR".
      out += std::string(o.at("input").as_string()) + " " +
             (o.at("ok").as_bool() ? std::string("ok") : std::string(o.at("error").at("code").as_string()));
    }
  }
  return out;
}

// Puts the status and the three counters into one comparable text, "status
// total/succeeded/failed": ten rows with one failure read "completed 10/9/1". as_int64() throws
// for a counter that is missing or is not held as a signed integer.
std::string counts(const json::object& env) {
  return std::string(env.at("status").as_string()) + " " + std::to_string(env.at("total").as_int64()) + "/" +
         std::to_string(env.at("succeeded").as_int64()) + "/" + std::to_string(env.at("failed").as_int64());
}

// jobOf(): the prefix and request ID of the envelope's job_id, decoded
// under the test key; "" without a job_id.
std::string jobOf(const json::object& env) {
  const auto* id = env.if_contains("job_id");
  if (!id) return "";
  // Decoding checks the id's HMAC against the key, so a job_id made for a different caller shows
  // up here as an error and not as a plausible job.
  auto job = bulk::DecodeJobID(std::string(id->as_string()), kKey);
  // The error text goes into the returned string instead of failing here, so the caller's
  // EXPECT_EQ prints the reason beside the expected job.
  if (!job.ok()) return "undecodable: " + job.error().text();
  return job->prefix + " " + job->requestId;
}

// Builds a JSON array of numbered strings for the size tests: listOf(3, "d") is ["d0","d1","d2"],
// and n = 0 gives []. The stem is not escaped, so it must hold no quote or backslash.
std::string listOf(int n, std::string_view stem) {
  std::string s = "[";
  // The separating comma is written before every entry but the first.
  for (int i = 0; i < n; ++i) s += (i ? ",\"" : "\"") + std::string(stem) + std::to_string(i) + "\"";
  return s + "]";
}

// answered(): a fan-out case's answer read back, failed rows not failing
// the call; nothing when the case expects the handler error `wantError`
// (checked here) or the call failed.
std::optional<Answer> answered(const core::Result<mcp::CallToolResult>& r, const std::string& wantError) {
  if (!wantError.empty()) {
    EXPECT_FALSE(r.ok());
    // EXPECT_FALSE records a failure and carries on, so the error text is read only if there
    // really is an error.
    if (!r.ok()) {
      EXPECT_EQ(r.error().text(), wantError);
    }
    // Returned whether or not the text matched. The caller then skips its envelope checks, as a
    // handler error has no envelope.
    return std::nullopt;
  }
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  if (!r.ok()) return std::nullopt;
  Answer a = read(*r);
  // This also rules out refusals answered as error envelopes, such as a list over the cap. Those
  // calls are ok() with isError set and have tests of their own.
  EXPECT_FALSE(a.isError) << "failed rows do not fail the call";
  return a;
}

// Sent: what the row functions sent upstream, from several threads.
struct Sent {
  // Guards `calls`. The mock actions run on the threads that make the upstream calls, so an
  // unguarded push_back would be a data race.
  std::mutex mu;
  std::vector<std::string> calls;
  void add(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  // Sorts before joining, because rows fanned out over threads reach the mock in no fixed order.
  // An entry keeps its own spaces: " A.com:A" and ":A" join to " A.com:A :A", the space sorting
  // before the colon.
  std::string sorted() {
    std::lock_guard lock(mu);
    std::sort(calls.begin(), calls.end());
    std::string out;
    for (const auto& c : calls) out += (out.empty() ? "" : " ") + c;
    return out;
  }
};

// ---- the emulated (fan-out) tools ----

struct FanoutCase {
  std::string_view name;
  std::string arguments;
  std::string wantError{};  // a handler error; then nothing is sent
  // Left empty, the calls are not compared. The 200-row case relies on this and checks only the
  // counts.
  std::string wantSent{};   // the calls, sorted
  // Left empty, the counters are not compared.
  std::string wantCounts{};
};

// Drives the argument handling through a table. The calls recorded by the mock show how the query
// type is mapped ("all" becomes "_all", no type becomes "A", "mx, NS" stays as written) and that
// duplicates and untrimmed entries go upstream unchanged.
TEST(BulkDnsLookupTool, Arguments) {
  // A missing, a null and an empty list all get this same text, while a value of the wrong type
  // gets kInvalidInput.
  const std::string kEmpty = "validation failed: domain_names must contain at least 1 entry";
  const FanoutCase cases[] = {
      {"two domains, all for every row", R"({"domain_names":["b.com","a.com"],"query_type":"all"})", "",
       "a.com:_all b.com:_all", "completed 2/2/0"},
      {"the type defaults to A", R"({"domain_names":["a.com"]})", "", "a.com:A", "completed 1/1/0"},
      {"other types pass as written", R"({"domain_names":["a.com"],"query_type":"mx, NS"})", "", "a.com:mx, NS"},
      {"duplicates are each looked up", R"({"domain_names":["a.com","a.com"]})", "", "a.com:A a.com:A",
       "completed 2/2/0"},
      {"entries are not trimmed or checked", R"({"domain_names":[" A.com",""]})", "", " A.com:A :A"},
      {"200 run", R"({"domain_names":)" + listOf(200, "d") + "}", "", "", "completed 200/200/0"},
      {"an empty list", R"({"domain_names":[]})", kEmpty},
      {"no list", R"({})", kEmpty},
      {"a null list", R"({"domain_names":null})", kEmpty},
      {"a text instead of a list", R"({"domain_names":"a.com"})", kInvalidInput},
      {"a number in the list", R"({"domain_names":["a.com",1]})", kInvalidInput},
  };
  for (const FanoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Made afresh for each case, so its expectations are verified when the case ends and no calls
    // leak into the next one.
    StrictMock<FakeWhoisClient> client;
    Sent sent;
    // Cases that expect a handler error set no expectation. The strict mock then fails the test on
    // any upstream call, which is how "nothing is sent" is checked.
    if (c.wantError.empty()) {
      EXPECT_CALL(client, GetDNSLookup(_, "", _))
          .Times(::testing::AtLeast(1))
          .WillRepeatedly([&](auto&&, auto&&, const upstream::GetDNSLookupParams& p) {
            // Type and domain go into one entry, so a query type sent with the wrong domain is
            // noticed even after sorting.
            sent.add(p.DomainName + ":" + p.Type);
            return upstream::JsonResult(json::object{{"DNSData", json::object{{"domainName", p.DomainName}}}});
          });
    }
    BulkDnsLookupTool tool(client, "");
    const auto a = answered(tool.Handle(core::Context::background(), call("bulk_dns_lookup", c.arguments)), c.wantError);
    // Covers both the expected refusal and a failure already recorded by answered(); the other
    // cases still run.
    if (!a) continue;
    if (!c.wantSent.empty()) {
      EXPECT_EQ(sent.sorted(), c.wantSent);
    }
    if (!c.wantCounts.empty()) {
      EXPECT_EQ(counts(a->envelope), c.wantCounts);
    }
  }
}

// One entry above the cap of 200 refuses the whole call. The refusal is an ok() result holding an
// error envelope, unlike the empty list, which is a handler error.
TEST(BulkDnsLookupTool, OverTheCapNothingIsSent) {
  StrictMock<FakeWhoisClient> client;  // any upstream call fails the test
  BulkDnsLookupTool tool(client, "acme");
  auto r = tool.Handle(core::Context::background(), call("bulk_dns_lookup", R"({"domain_names":)" + listOf(201, "d") + "}"));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->isError);
  EXPECT_EQ(r->meta.at("errorCause"), "bad_arguments");
  EXPECT_EQ(r->content[0].text,
            R"({"acme_response":{"status":"error","total":0,"succeeded":0,"failed":0,"error":{"code":)"
            R"("EMULATED_BULK_CAP_EXCEEDED","message":"bulk_dns_lookup is emulated (no native upstream bulk endpoint); )"
            R"(cap is 200 inputs per call. Pass \u003c=200 or fan out client-side."}}})");
}

// Checks the stream of progress notifications and not the rows. It does not ask for one report per
// row, only that the numbers rise and end at the total.
TEST(BulkDnsLookupTool, ReportsRowsFinishedAsProgress) {
  StrictMock<FakeWhoisClient> client;
  EXPECT_CALL(client, GetDNSLookup(_, _, _)).Times(12).WillRepeatedly(Return(upstream::JsonResult(json::object{})));
  BulkDnsLookupTool tool(client, "");
  auto sink = std::make_shared<mcp::testing::CaptureSink>();
  mcp::CallToolRequest req = call("bulk_dns_lookup", R"({"domain_names":)" + listOf(12, "d") + "}");
  // The token is given as JSON text: "7" comes back as the number 7 in the notifications. A string
  // token needs its own quotes, as in the bulk_whois progress test.
  req.progress = std::make_shared<mcp::ProgressReporter>("7", sink);
  ASSERT_TRUE(tool.Handle(core::Context::background(), req).ok());

  const auto lines = sink->lines();
  // An ASSERT, because lines.back() below must not be called on an empty vector.
  ASSERT_FALSE(lines.empty());
  // Starting from 0 with a strict comparison means that a report of 0 rows fails as well.
  double last = 0;
  for (const std::string& line : lines) {
    // Starts at the first brace, which drops any framing written before the JSON message.
    const json::object params = json::parse(line.substr(line.find('{'))).at("params").as_object();
    EXPECT_EQ(params.at("progressToken"), 7);
    EXPECT_EQ(params.at("total"), 12);
    // to_number accepts integer and floating-point JSON alike, so the check does not depend on how
    // the reporter stores the value.
    const double progress = params.at("progress").to_number<double>();
    EXPECT_GT(progress, last) << "strictly increasing";
    last = progress;
  }
  EXPECT_EQ(last, 12) << "the last report says every row finished";
  EXPECT_EQ(json::parse(lines.back().substr(lines.back().find('{'))).at("params").at("message"),
            "12 of 12 rows finished");
}

// Ten addresses, of which the upstream refuses one. The call still completes, the failed row keeps
// its place, and the mock accepts only calls that carry the caller's token as key.
TEST(BulkIpGeolocationTool, ARefusedRowFailsAloneAndTheKeyIsTheCallers) {
  StrictMock<FakeWhoisClient> client;
  Sent sent;
  EXPECT_CALL(client, GetIPGeolocationDetails(_, kKey, _))
      .Times(10)
      .WillRepeatedly([&](auto&&, auto&&, const upstream::GetIPGeolocationDetailsParams& p) -> upstream::JsonResult {
        // Joins in the other lookup options too. If the tool set the domain, e-mail or reverse
        // option, the entry would no longer be the bare address and the comparison below would
        // fail.
        sent.add(p.IPAddress + (p.ReverseIP ? "+reverse" : "") + p.DomainName + p.EmailAddress);
        // Refuses this one address however the threads are scheduled, so the expected count of 9
        // and 1 does not depend on order.
        if (p.IPAddress == "ip3") return core::Error::Of(upstream::UnauthorizedError{"denied"});
        return json::object{{"ip", p.IPAddress}};
      });
  BulkIpGeolocationTool tool(client, "");
  auto r = tool.Handle(callctx::WithToken(core::Context::background(), std::string(kKey)),
                       call("bulk_ip_geolocation", R"({"ip_addresses":)" + listOf(10, "ip") + "}"));
  ASSERT_TRUE(r.ok());
  const Answer a = read(*r);
  EXPECT_FALSE(a.isError) << "failed rows do not fail the call";
  EXPECT_EQ(counts(a.envelope), "completed 10/9/1");
  // Text order equals number order here only because the ten names end in a single digit; with
  // eleven, ip10 would sort before ip2.
  EXPECT_EQ(sent.sorted(), "ip0 ip1 ip2 ip3 ip4 ip5 ip6 ip7 ip8 ip9") << "the address alone, no reverse option";
  // Index 3 holds ip3 because the results follow the input order and not the order in which the
  // lookups finish.
  const auto& failed = a.envelope.at("results").as_array()[3].as_object();
  EXPECT_EQ(failed.at("input"), "ip3");
  EXPECT_EQ(failed.at("error").at("code"), "UPSTREAM_ERROR");
  // The row carries the upstream error's own text with nothing put before it, unlike a failed
  // subdomain row.
  EXPECT_EQ(failed.at("error").at("message").as_string(), core::Error::Of(upstream::UnauthorizedError{"denied"}).text());
  // A successful row's data is the upstream's answer object as a whole.
  EXPECT_EQ(a.envelope.at("results").as_array()[0].at("data"), json::parse(R"({"ip":"ip0"})"));
}

// Covers the two kinds of refusal side by side: an empty list is a handler error, a list of 201 is
// an error envelope. Both must come before any call, which the strict mock enforces.
TEST(BulkIpGeolocationTool, RefusalsBeforeAnyCall) {
  StrictMock<FakeWhoisClient> client;
  BulkIpGeolocationTool tool(client, "");
  auto empty = tool.Handle(core::Context::background(), call("bulk_ip_geolocation", R"({"ip_addresses":[]})"));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "validation failed: ip_addresses must contain at least 1 entry");

  auto over = tool.Handle(core::Context::background(),
                          call("bulk_ip_geolocation", R"({"ip_addresses":)" + listOf(201, "ip") + "}"));
  ASSERT_TRUE(over.ok());
  const Answer a = read(*over);
  EXPECT_EQ(a.cause, "bad_arguments");
  // Parsed here, so "<=200" appears unescaped. This cap message is worded differently from that of
  // bulk_dns_lookup.
  EXPECT_EQ(a.envelope.at("error").at("message"),
            "bulk_ip_geolocation fans out single lookups; cap is 200 inputs per call. Pass <=200 or split "
            "client-side. Velloran's Bulk Address Location API (not a tool on this server) runs asynchronous jobs "
            "of up to 100,000 IPs.");
}

// ---- bulk_subdomain_lookup ----

// subdomainBatch(): the upstream's first batch for `domain`, unsorted, with a
// cursor to a further batch that the bulk tool must never follow.
json::object subdomainBatch(const std::string& domain) {
  // www comes before api so that a test can see the sorting, and 11.7 is there to be cut to 11.
  // Rounding would give 12, so the expected 11 tells the two apart.
  json::array records{json::object{{"domain", "www." + domain}, {"firstSeenUnixTimestamp", 10}, {"lastSeenUnixTimestamp", 20}},
                      json::object{{"domain", "api." + domain}, {"firstSeenUnixTimestamp", 11.7}, {"lastSeenUnixTimestamp", 21}}};
  return json::object{{"result", json::object{{"records", std::move(records)}, {"nextPageSearchAfter", "more"}}}};
}

// Each case runs over one shared subdomain_lookup instance (as the registry
// builds them) with the caller's key; `warm` domains are first fetched by
// subdomain_lookup itself, which is the one upstream request they cost.
TEST(BulkSubdomainLookupTool, Arguments) {
  const std::string kEmpty = "validation failed: domain_names must contain at least 1 entry";
  struct Case {
    std::string_view name;
    std::string arguments;
    // Domains fetched through subdomain_lookup before the bulk call, to fill the shared cache.
    std::vector<std::string> warm{};
    std::string wantError{};  // a handler error; then nothing is sent
    std::string wantSent{};   // the domains fetched, sorted, warm ones included
    // Left empty in a case that runs, the test expects "completed 200/200/0" instead. A new case
    // of any other size must therefore give its rows.
    std::string wantRows{};
  };
  // The cache cases are read from wantSent. With a.com warmed and a.com and b.com asked for,
  // "a.com b.com" holds a.com once, so the bulk call fetched only b.com. For A.COM the single
  // fetch is the warming one, while the row still shows the input as written.
  const Case cases[] = {
      {"rows in input order, a failed domain fails alone", R"({"domain_names":["b.com","down.com","a.com"]})", {}, "",
       "a.com b.com down.com", "b.com ok, down.com UPSTREAM_ERROR, a.com ok"},
      {"a domain subdomain_lookup fetched is served from the cache", R"({"domain_names":["a.com","b.com"]})",
       {"a.com"}, "", "a.com b.com", "a.com ok, b.com ok"},
      {"the cache ignores the case of the domain", R"({"domain_names":["A.COM"]})", {"a.com"}, "", "a.com",
       "A.COM ok"},
      {"200 run", R"({"domain_names":)" + listOf(200, "d") + "}", {}, "", "", ""},
      {"an empty list", R"({"domain_names":[]})", {}, kEmpty},
      {"no list", R"({})", {}, kEmpty},
      {"a text instead of a list", R"({"domain_names":"a.com"})", {}, kInvalidInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StrictMock<FakeWhoisClient> client;
    Sent sent;
    if (c.wantError.empty()) {
      // Must be set before the warming loop, since those calls reach the same client and are
      // recorded in the same list.
      EXPECT_CALL(client, GetSubdomains(_, kKey, _))
          .Times(::testing::AtLeast(1))
          .WillRepeatedly([&](auto&&, auto&&, const upstream::GetSubdomainsParams& p) -> upstream::JsonResult {
            EXPECT_EQ(p.SearchAfter, "") << "only the first batch";
            sent.add(p.DomainName);
            // The only domain that fails; the rows before and after it must still succeed.
            if (p.DomainName == "down.com") return core::Error::Of(upstream::UnauthorizedError{"denied"});
            return subdomainBatch(p.DomainName);
          });
    }
    // A capacity above zero turns the cache on. The RowData test passes 0 to turn it off.
    auto shared = NewSubdomainLookupToolWithCache(client, 10);
    ASSERT_TRUE(shared) << shared.error().text();
    const core::Context ctx = callctx::WithToken(core::Context::background(), std::string(kKey));
    for (const std::string& d : c.warm) {
      // Uses the same context as the bulk call, so both run with the same caller key. An ASSERT,
      // because a failed warm-up would make the fetch counts below meaningless.
      ASSERT_TRUE((*shared)->Handle(ctx, call("subdomain_lookup", R"({"domain_name":")" + d + R"("})")).ok());
    }
    // Given the very tool instance that was warmed. With an instance of its own it would not share
    // the cache, and the warmed domains would be fetched again.
    BulkSubdomainLookupTool tool(*shared, "");
    const auto a = answered(tool.Handle(ctx, call("bulk_subdomain_lookup", c.arguments)), c.wantError);
    if (!a) continue;
    if (!c.wantSent.empty()) {
      EXPECT_EQ(sent.sorted(), c.wantSent);
    }
    if (!c.wantRows.empty()) {
      EXPECT_EQ(rowSummary(a->envelope), c.wantRows);
    } else {
      EXPECT_EQ(counts(a->envelope), "completed 200/200/0");
    }
  }
}

// A row's data: the batch sorted as the cached fetch keeps it, timestamps
// as whole seconds, and the count; a failure names the subdomain fetch.
TEST(BulkSubdomainLookupTool, RowData) {
  StrictMock<FakeWhoisClient> client;
  // The same request is made twice, and the mock answers first with a batch and then with an
  // error. That needs the cache off: a cached first answer would leave the second expectation
  // unmet.
  EXPECT_CALL(client, GetSubdomains(_, _, _))
      .WillOnce(Return(upstream::JsonResult(subdomainBatch("a.com"))))
      .WillOnce(Return(upstream::JsonResult(core::Error::Of(upstream::UnauthorizedError{"denied"}))));
  auto shared = NewSubdomainLookupToolWithCache(client, 0);  // no cache: each row fetches
  ASSERT_TRUE(shared);
  // Answers under acme_response, so read() cannot be used and the text is parsed directly.
  BulkSubdomainLookupTool tool(*shared, "acme");
  mcp::CallToolRequest req = call("bulk_subdomain_lookup", R"({"domain_names":["a.com"]})");
  auto ok = tool.Handle(core::Context::background(), req);
  ASSERT_TRUE(ok.ok());
  // Compares parsed values. Member order within an object does not matter, but array order does,
  // so api before www proves the sorting.
  EXPECT_EQ(json::parse(ok->content.at(0).text).at("acme_response").at("results").at(0).at("data"),
            json::parse(R"({"subdomains":[)"
                        R"({"subdomain":"api.a.com","firstSeenUnixTimestamp":11,"lastSeenUnixTimestamp":21},)"
                        R"({"subdomain":"www.a.com","firstSeenUnixTimestamp":10,"lastSeenUnixTimestamp":20}],)"
                        R"("count":2})"));
  auto failed = tool.Handle(core::Context::background(), req);
  ASSERT_TRUE(failed.ok());
  // Kept in a variable because `error` below refers into it; a reference into a temporary would
  // dangle.
  const json::value answer = json::parse(failed->content.at(0).text);
  const json::value& error = answer.at("acme_response").at("results").at(0).at("error");
  EXPECT_EQ(error.at("code"), "UPSTREAM_ERROR");
  EXPECT_EQ(error.at("message").as_string(),
            "failed to get subdomains: " + core::Error::Of(upstream::UnauthorizedError{"denied"}).text());
}

// The refusal comes from the bulk tool before any row reaches the shared subdomain tool, so the
// strict mock sees no call.
TEST(BulkSubdomainLookupTool, OverTheCapNothingIsSent) {
  StrictMock<FakeWhoisClient> client;
  auto shared = NewSubdomainLookupToolWithCache(client, 10);
  ASSERT_TRUE(shared);
  BulkSubdomainLookupTool tool(*shared, "");
  auto r = tool.Handle(core::Context::background(),
                       call("bulk_subdomain_lookup", R"({"domain_names":)" + listOf(201, "d") + "}"));
  ASSERT_TRUE(r.ok());
  const Answer a = read(*r);
  EXPECT_EQ(a.cause, "bad_arguments");
  EXPECT_EQ(a.envelope.at("error").at("code"), "EMULATED_BULK_CAP_EXCEEDED");
  EXPECT_EQ(a.envelope.at("error").at("message"),
            "bulk_subdomain_lookup is emulated (no native upstream bulk endpoint); cap is 200 inputs per call. Pass "
            "<=200 or fan out client-side.");
}

// ---- bulk_vpn_proxy_detection ----

TEST(BulkVpnProxyDetectionTool, DuplicatesAreLookedUpOnce) {
  // Expects one batch request for the whole list, unlike the fan-out tools, which send one request
  // per entry and look duplicates up again.
  StrictMock<FakeWhoisClient> client;
  std::vector<std::string> ips;
  // 150 entries but 90 distinct ones: 0 to 89, then 0 to 59 once more. The list is over the cap of
  // 100 as written and under it once duplicates are dropped, so the call also shows that the cap
  // applies to distinct entries.
  for (int i = 0; i < 150; ++i) ips.push_back("10.0.0." + std::to_string(i % 90));
  json::array list;
  for (const auto& ip : ips) list.emplace_back(ip);
  EXPECT_CALL(client, GetVPNProxyDetectionBatch(_, "", _))
      .WillOnce([](auto&&, auto&&, const upstream::GetVPNProxyDetectionBatchParams& p) {
        EXPECT_EQ(p.IPs->size(), 90u);
        EXPECT_EQ(p.IPs->front(), "10.0.0.0");
        // First and last entry together with the size show that an address keeps the place of its
        // first occurrence.
        EXPECT_EQ(p.IPs->back(), "10.0.0.89");
        json::array results;
        // Answers one row for each address sent, in the same order, because the tool matches rows
        // to inputs by position.
        for (const auto& ip : *p.IPs) results.push_back(json::object{{"ip", ip}, {"classification", "unknown"}});
        return upstream::JsonResult(json::object{{"results", std::move(results)}});
      });
  BulkVpnProxyDetectionTool tool(client, "");
  mcp::CallToolRequest req;
  req.arguments = json::object{{"ip_addresses", std::move(list)}};
  auto r = tool.Handle(core::Context::background(), req);
  ASSERT_TRUE(r.ok());
  const Answer a = read(*r);
  // The total counts distinct addresses, so it is 90 and not 150.
  EXPECT_EQ(counts(a.envelope), "completed 90/90/0");
  EXPECT_EQ(a.envelope.at("results").as_array()[89].at("input"), "10.0.0.89");
}

// Going over the cap is a handler error here, not the error envelope that the fan-out tools answer
// with.
TEST(BulkVpnProxyDetectionTool, RefusalsBeforeAnyCall) {
  StrictMock<FakeWhoisClient> client;
  BulkVpnProxyDetectionTool tool(client, "");
  struct Case {
    // The "101 distinct" message reports the number of entries left after duplicates are dropped.
    std::string_view name;
    std::string arguments, want;
  } cases[] = {
      {"101 distinct", R"({"ip_addresses":)" + listOf(101, "ip") + "}",
       "validation failed: ip_addresses exceeds cap of 100 distinct entries (got 101)"},
      {"empty", R"({"ip_addresses":[]})", "validation failed: ip_addresses must contain at least 1 entry"},
      {"not a list", R"({"ip_addresses":{"a":1}})", kInvalidInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = tool.Handle(core::Context::background(), call("bulk_vpn_proxy_detection", c.arguments));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
  }
}

// Runs prepared batch answers through the tool and then calls the row mapping directly. A bad row
// fails alone, but a wrong number of rows fails the whole answer, since rows matched by position
// could no longer be assigned to inputs.
TEST(BulkVpnProxyDetectionTool, TheBatchAnswerByPosition) {
  struct Case {
    std::string_view name;
    std::string_view upstream;  // the batch answer for the inputs a, b, c
    std::string wantRows;       // or, for an error envelope:
    std::string wantError{};
  };
  // A row that has an error member is rejected even when the error is null, and so is a row that
  // is not an object. A code is kept only if it is text: "reserved_address" becomes
  // RESERVED_ADDRESS, while the number 7 falls back to UPSTREAM_ERROR.
  const Case cases[] = {
      {"rejected rows keep the upstream's code, upper-cased",
       R"({"results":[{"ip":"a","classification":"vpn"},{"ip":"b","error":{"code":"reserved_address","message":"reserved"}},)"
       R"({"ip":"c","error":{"code":7,"message":5}}]})",
       "a ok, b RESERVED_ADDRESS, c UPSTREAM_ERROR"},
      {"an error text, a null error, a row that is not an object",
       R"({"results":[{"error":"bad"},{"error":null},"c"]})", "a UPSTREAM_ERROR, b UPSTREAM_ERROR, c UPSTREAM_ERROR"},
      {"one row short", R"({"results":[{},{}]})", "", "upstream batch response has 2 rows for 3 distinct inputs"},
      {"no results list", R"({"data":[]})", "", "upstream batch response has no results array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StrictMock<FakeWhoisClient> client;
    EXPECT_CALL(client, GetVPNProxyDetectionBatch(_, _, _))
        .WillOnce(Return(upstream::JsonResult(json::parse(c.upstream).as_object())));
    BulkVpnProxyDetectionTool tool(client, "");
    // The repeated "a" makes four inputs but three distinct ones, which is why the short answer is
    // reported as 2 rows for 3 distinct inputs.
    auto r = tool.Handle(core::Context::background(), call("bulk_vpn_proxy_detection", R"({"ip_addresses":["a","b","c","a"]})"));
    ASSERT_TRUE(r.ok());
    const Answer a = read(*r);
    if (c.wantError.empty()) {
      EXPECT_FALSE(a.isError);
      EXPECT_EQ(rowSummary(a.envelope), c.wantRows);
      // The checks after this point are for the error envelopes only.
      continue;
    }
    // An answer whose shape cannot be used has its own cause, which separates it from bad
    // arguments and from a refusal by the upstream.
    EXPECT_EQ(a.cause, "bad_response");
    EXPECT_EQ(a.envelope.at("error").at("code"), "UPSTREAM_ERROR");
    EXPECT_EQ(a.envelope.at("error").at("message").as_string(), c.wantError);
  }
  // The messages of rejected rows.
  auto rows = bulk::mapBatchResults(std::vector<std::string>{"a", "b", "c"},
                                    json::parse(R"({"results":[{"error":{"message":"m"}},{"error":null},{"error":"t"}]})")
                                        .as_object());
  // An ASSERT, because the rows are dereferenced next.
  ASSERT_TRUE(rows.ok());
  // An error object without a code gets the general code and keeps its message.
  EXPECT_EQ((*rows)[0].Error->Code, "UPSTREAM_ERROR");
  EXPECT_EQ((*rows)[0].Error->Message, "m");
  // A null error says nothing about the reason, so a fixed text stands in for it; a plain text
  // error is used as the message itself.
  EXPECT_EQ((*rows)[1].Error->Message, "unrecognized upstream row error");
  EXPECT_EQ((*rows)[2].Error->Message, "t");
}

// ---- bulk_whois and bulk_email_verification ----

const NativeJobTiming kNoWait{.waitBudget = 0s, .pollCadence = 1h};  // one poll, then hand over
// Polls every millisecond within an hour's budget. Tests with this timing end because of what the
// upstream answers and not because the budget runs out, and a second poll costs almost no time.
const NativeJobTiming kWait{.waitBudget = 1h, .pollCadence = 1ms};

// The cap for this job is 10,000 domains, and breaking it is a handler error. The count is taken
// before any job is created, which the strict mock confirms.
TEST(BulkWhoisTool, Refusals) {
  StrictMock<FakeWhoisClient> client;
  BulkWhoisTool tool(client, "", kNoWait);
  struct Case {
    std::string_view name;
    std::string arguments, want;
  } cases[] = {
      {"10,001 domains", R"({"domains":)" + listOf(10001, "d") + "}",
       "validation failed: domains array exceeds cap of 10000 (got 10001)"},
      {"none", R"({"domains":[]})", "validation failed: domains must contain at least 1 entry"},
      {"a number", R"({"domains":[1]})", kInvalidInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = tool.Handle(core::Context::background(), call("bulk_whois", c.arguments));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(BulkWhoisTool, AJobDoneAtTheFirstPollIsAnsweredInline) {
  StrictMock<FakeWhoisClient> client;
  // Domains go upstream unchanged: the invalid one and the one differing only in case are both
  // sent.
  EXPECT_CALL(client, CreateBulkWhois(_, kKey, _))
      .WillOnce([](auto&&, auto&&, const upstream::CreateBulkWhoisParams& p) {
        EXPECT_EQ(*p.Domains, (std::vector<std::string>{"a.example", "bad domain", "A.example"})) << "as given";
        // The 5 among the invalid domains is not text and must be ignored without spoiling the
        // rest of the list.
        return upstream::JsonResult(
            json::parse(R"({"messageCode":200,"requestId":"r-1","invalidDomains":["bad domain",5]})").as_object());
      });
  EXPECT_CALL(client, GetBulkWhoisRecords(_, kKey, _))
      .WillOnce([](auto&&, auto&&, const upstream::GetBulkWhoisRecordsParams& p) {
        EXPECT_EQ(p.RequestID, "r-1");
        // The page size equals the number of domains submitted, and record positions count from 1.
        EXPECT_EQ(p.MaxRecords, 3);
        EXPECT_EQ(p.StartIndex, 1);
        return upstream::JsonResult(json::parse(R"({"recordsLeft":0,"recordsProcessed":1,"totalRecords":1,
            "whoisRecords":[{"domainName":"a.example","whoisRecordStatus":0,"whoisRecord":{"domainName":"a.example"}}]})")
                                        .as_object());
      });
  // With an hour between polls, the test would hang if the first poll were not made at once or if
  // a second were needed.
  BulkWhoisTool tool(client, "", NativeJobTiming{.waitBudget = 1h, .pollCadence = 1h});
  auto r = tool.Handle(callctx::WithToken(core::Context::background(), std::string(kKey)),
                       call("bulk_whois", R"({"domains":["a.example","bad domain","A.example"]})"));
  ASSERT_TRUE(r.ok());
  const Answer a = read(*r);
  // Three inputs and one record. "bad domain" fails because the creation answer listed it, and
  // "A.example" stays INCOMPLETE because the record for "a.example" is matched to the first
  // spelling only.
  EXPECT_EQ(counts(a.envelope), "completed 3/1/2");
  EXPECT_EQ(rowSummary(a.envelope), "a.example ok, bad domain INVALID_INPUT, A.example INCOMPLETE");
  // An answer that holds the rows leaves nothing to follow up, so it names no job.
  EXPECT_FALSE(a.envelope.contains("job_id"));
}

// With no time budget the tool polls once and then answers with a job_id. The caller continues
// with the job tools, and the id must decode under the same caller's key.
TEST(BulkWhoisTool, AJobStillRunningIsHandedOverWithAJobID) {
  StrictMock<FakeWhoisClient> client;
  EXPECT_CALL(client, CreateBulkWhois(_, _, _))
      .WillOnce(Return(upstream::JsonResult(json::parse(R"({"requestId":"r-2"})").as_object())));
  EXPECT_CALL(client, GetBulkWhoisRecords(_, _, _))
      .WillOnce(Return(upstream::JsonResult(json::parse(R"({"recordsLeft":2,"recordsProcessed":0})").as_object())));
  BulkWhoisTool tool(client, "", kNoWait);
  auto sink = std::make_shared<mcp::testing::CaptureSink>();
  mcp::CallToolRequest req = call("bulk_whois", R"({"domains":["a.example","b.example"]})");
  // The inner quotes make this a JSON string token, in contrast to the bare 7 used in the DNS
  // progress test.
  req.progress = std::make_shared<mcp::ProgressReporter>("\"p\"", sink);
  auto r = tool.Handle(callctx::WithToken(core::Context::background(), std::string(kKey)), req);
  ASSERT_TRUE(r.ok());
  const Answer a = read(*r);
  EXPECT_FALSE(a.isError);
  EXPECT_EQ(counts(a.envelope), "running 2/0/0");
  // Rows are left out entirely while the job runs, rather than sent as an empty list.
  EXPECT_FALSE(a.envelope.contains("results"));
  auto job = bulk::DecodeJobID(std::string(a.envelope.at("job_id").as_string()), kKey);
  ASSERT_TRUE(job.ok()) << job.error().text();
  EXPECT_EQ(job->prefix, "whois");
  EXPECT_EQ(job->requestId, "r-2");
  // Must hold before the first line is read by index.
  ASSERT_EQ(sink->lines().size(), 1u) << "one poll, one progress report";
  EXPECT_THAT(sink->lines()[0], ::testing::HasSubstr(R"("progress":0,"total":2,"message":"0 of 2 processed")"));
}

// What an error envelope of a creating call adds to the upstream's error
// once the job exists (the job_id is beside it).
constexpr std::string_view kJobGoesOn =
    " (the job was created and goes on upstream: follow it with bulk_job_status and this job_id)";

// Before the job exists an error envelope has no job_id; after it, the
// job_id stands beside the error, so a paid job is never lost.
TEST(BulkWhoisTool, UpstreamFailuresAreErrorEnvelopes) {
  // Each case sets the creation answer and the poll answer. What matters is on which side of the
  // creation the failure falls: before it there is no job_id, after it the envelope names the job
  // and the message ends with kJobGoesOn.
  struct Case {
    std::string_view name;
    upstream::JsonResult created;
    upstream::JsonResult polled;  // unused when the creation fails
    std::string wantCode, wantCause, wantMessage;
    // Whether the error object has a "terminal" member at all; its value is not compared. Only the
    // monthly quota case has it.
    bool terminal = false;
    std::string wantJob{};  // the request ID the job_id names; empty: no job_id
  };
  // Marked terminal by the upstream error, which is passed on to the caller with the cause
  // quota_exhausted.
  const core::Error month = core::Error::Of(upstream::TooManyRequestsError{.Message = "", .Bucket = "month", .Terminal = true});
  const core::Error refused = core::Error::Of(upstream::UnauthorizedError{"no"});
  const core::Error unavailable = core::Error::Of(upstream::HTTPStatusError{.StatusCode = 503, .Status = "503 Service Unavailable"});
  // An empty requestId counts as missing, because no job could be followed with it. A failed poll
  // is reported with "get bulk whois records: " in front of the upstream's text.
  const Case cases[] = {
      {"a monthly quota at creation", month, json::object{}, "RATE_LIMITED", "quota_exhausted", month.text(), true},
      {"no requestId", json::parse(R"({"requestId":""})").as_object(), json::object{}, "UPSTREAM_ERROR",
       "bad_response", "missing requestId in upstream response"},
      {"a poll refused", json::parse(R"({"requestId":"r"})").as_object(), refused, "UPSTREAM_ERROR",
       "upstream_refused", "get bulk whois records: " + refused.text() + std::string(kJobGoesOn), false, "r"},
      {"a poll answered 503", json::parse(R"({"requestId":"r-503"})").as_object(), unavailable, "UPSTREAM_ERROR",
       "upstream_5xx", "get bulk whois records: " + unavailable.text() + std::string(kJobGoesOn), false, "r-503"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::NiceMock<FakeWhoisClient> client;
    // Default actions on a nice mock do not demand a call, so the same setup serves the cases that
    // never reach the poll.
    ON_CALL(client, CreateBulkWhois(_, _, _)).WillByDefault(Return(c.created));
    ON_CALL(client, GetBulkWhoisRecords(_, _, _)).WillByDefault(Return(c.polled));
    // The budget is an hour, so a case returns promptly only because the tool stops at a failed
    // poll and does not retry until the time is up.
    BulkWhoisTool tool(client, "", kWait);
    auto r = tool.Handle(callctx::WithToken(core::Context::background(), std::string(kKey)),
                         call("bulk_whois", R"({"domains":["a.example"]})"));
    ASSERT_TRUE(r.ok());
    const Answer a = read(*r);
    EXPECT_TRUE(a.isError);
    EXPECT_EQ(a.cause, c.wantCause);
    // An error envelope reports zero for all counters, even where a job with one domain exists.
    EXPECT_EQ(counts(a.envelope), "error 0/0/0");
    EXPECT_EQ(a.envelope.at("error").at("code").as_string(), c.wantCode);
    EXPECT_EQ(a.envelope.at("error").at("message").as_string(), c.wantMessage);
    EXPECT_EQ(a.envelope.at("error").as_object().contains("terminal"), c.terminal);
    // jobOf() gives an empty string when there is no job_id, so this one check covers both the
    // absence of the job and its exact request ID.
    EXPECT_EQ(jobOf(a.envelope), c.wantJob.empty() ? "" : "whois " + c.wantJob);
  }
}

// Cancelling ends the wait and not the upstream job, so the caller must still be given the job_id
// along with the error.
TEST(BulkWhoisTool, ACancelledWaitStillNamesTheJob) {
  ::testing::NiceMock<FakeWhoisClient> client;
  ON_CALL(client, CreateBulkWhois(_, _, _))
      .WillByDefault(Return(upstream::JsonResult(json::parse(R"({"requestId":"r-c"})").as_object())));
  // One record left means that the job does not finish, so the cancelled wait is the only way out
  // of the polling.
  ON_CALL(client, GetBulkWhoisRecords(_, _, _))
      .WillByDefault(Return(upstream::JsonResult(json::parse(R"({"recordsLeft":1})").as_object())));
  BulkWhoisTool tool(client, "", kWait);
  auto [ctx, cancel] = callctx::WithToken(core::Context::background(), std::string(kKey)).withCancel();
  // Cancelled before the call, which keeps the test free of timing. The job is still created, and
  // the cancellation is noticed only at the wait for the poll.
  cancel();
  auto r = tool.Handle(ctx, call("bulk_whois", R"({"domains":["a.example"]})"));
  ASSERT_TRUE(r.ok());
  const Answer a = read(*r);
  EXPECT_EQ(a.cause, "canceled");
  EXPECT_EQ(a.envelope.at("error").at("message").as_string(), "poll cancelled: context canceled" + std::string(kJobGoesOn));
  EXPECT_EQ(jobOf(a.envelope), "whois r-c");
}

// Follows a job from creation through two status polls to the two result lists, then merges them
// into one row per submitted address in input order.
TEST(BulkEmailVerificationTool, AFinishedJobIsMappedFromItsTwoLists) {
  StrictMock<FakeWhoisClient> client;
  // The id arrives as 1001.0. A floating-point number with a whole value is accepted and must be
  // polled as the integer 1001.
  EXPECT_CALL(client, CreateBulkEmailVerification(_, _, _))
      .WillOnce([](auto&&, auto&&, const upstream::CreateBulkEmailVerificationParams& p) {
        EXPECT_EQ(p.Format, "") << "the operation's default";
        return upstream::JsonResult(json::parse(R"({"response":{"id":1001.0,"total_emails":2}})").as_object());
      });
  // The first poll has every address processed but ready is 0, the second has ready at 1. Two
  // expected calls show that the tool waits for ready and does not go by the counts.
  EXPECT_CALL(client, GetBulkEmailVerificationStatus(_, _, _))
      .WillOnce([](auto&&, auto&&, const upstream::GetBulkEmailVerificationStatusParams& p) {
        EXPECT_EQ(*p.IDs, std::vector<std::int64_t>{1001});
        return upstream::JsonResult(json::parse(R"({"response":[{"id":1001,"ready":0,"total_emails":2,"processed_emails":2}]})").as_object());
      })
      .WillOnce(Return(upstream::JsonResult(
          json::parse(R"({"response":[{"id":1001,"ready":1,"total_emails":2,"processed_emails":2}]})").as_object())));
  // Both lists are needed for the rows: this one gives the verified addresses, the failed list
  // those that end as VERIFICATION_FAILED. Each is fetched once, after the job is ready.
  EXPECT_CALL(client, GetBulkEmailVerificationCompleted(_, _, _))
      .WillOnce([](auto&&, auto&&, const upstream::GetBulkEmailVerificationResultsParams& p) {
        EXPECT_EQ(p.ID, 1001);
        return upstream::JsonResult(json::parse(R"({"response":[{"emailAddress":"a@example.com","result":"ok"}]})").as_object());
      });
  EXPECT_CALL(client, GetBulkEmailVerificationFailed(_, _, _))
      .WillOnce(Return(upstream::JsonResult(
          json::parse(R"({"response":[{"emailAddress":"b@example.com","error":"timeout"}]})").as_object())));
  BulkEmailVerificationTool tool(client, "", kWait);
  auto r = tool.Handle(core::Context::background(),
                       call("bulk_email_verification", R"({"emails":["a@example.com","b@example.com"]})"));
  ASSERT_TRUE(r.ok());
  const Answer a = read(*r);
  EXPECT_EQ(counts(a.envelope), "completed 2/1/1");
  EXPECT_EQ(rowSummary(a.envelope), "a@example.com ok, b@example.com VERIFICATION_FAILED");
}

// The single address is already processed, yet the job is handed over as running. The strict mock
// has no expectation for the result lists, so reading them before ready is 1 would fail the test.
TEST(BulkEmailVerificationTool, AllProcessedButNotReadyIsStillRunning) {
  StrictMock<FakeWhoisClient> client;
  EXPECT_CALL(client, CreateBulkEmailVerification(_, _, _))
      .WillOnce(Return(upstream::JsonResult(json::parse(R"({"response":{"id":1002}})").as_object())));
  EXPECT_CALL(client, GetBulkEmailVerificationStatus(_, _, _))
      .WillOnce(Return(upstream::JsonResult(
          json::parse(R"({"response":[{"ready":0,"total_emails":1,"processed_emails":1}]})").as_object())));
  BulkEmailVerificationTool tool(client, "", kNoWait);
  auto r = tool.Handle(core::Context::background(), call("bulk_email_verification", R"({"emails":["a@example.com"]})"));
  ASSERT_TRUE(r.ok());
  const Answer a = read(*r);
  // The address that the upstream counts as processed is not reported as succeeded here; the
  // handover shows 0 until the rows can be read.
  EXPECT_EQ(counts(a.envelope), "running 1/0/0");
  EXPECT_EQ(a.envelope.at("job_id").as_string(), bulk::EncodeJobID("email_verification", "1002", ""));
}

TEST(BulkEmailVerificationTool, ACreationWithoutAJobNumber) {
  // Three unusable shapes: an id given as text, a response that is a list, and no response at all.
  // The text "1003" is refused even though its characters form a number.
  for (std::string_view created : {R"({"response":{"id":"1003"}})", R"({"response":[1]})", R"({})"}) {
    SCOPED_TRACE(created);
    StrictMock<FakeWhoisClient> client;
    EXPECT_CALL(client, CreateBulkEmailVerification(_, _, _))
        .WillOnce(Return(upstream::JsonResult(json::parse(created).as_object())));
    BulkEmailVerificationTool tool(client, "", kNoWait);
    auto r = tool.Handle(core::Context::background(), call("bulk_email_verification", R"({"emails":["a@example.com"]})"));
    ASSERT_TRUE(r.ok());
    const Answer a = read(*r);
    // No job_id can be named here, because the job number is the very thing that is missing.
    EXPECT_EQ(a.cause, "bad_response");
    EXPECT_EQ(a.envelope.at("error").at("message"), "missing response.id in upstream create response");
  }
}

// Once the creation has succeeded, a failure at any later step (the status, the completed list or
// the failed list) must give an error envelope that names job 1007. The job exists upstream by
// then.
TEST(BulkEmailVerificationTool, FailuresAfterTheJobExistsNameIt) {
  const core::Error unavailable = core::Error::Of(upstream::HTTPStatusError{.StatusCode = 503, .Status = "503 Service Unavailable"});
  // Reports the job as done, so the list cases get past the polling and fail at the list under
  // test.
  const upstream::JsonResult ready = json::parse(R"({"response":[{"ready":1,"total_emails":1,"processed_emails":1}]})").as_object();
  const upstream::JsonResult empty = json::parse(R"({"response":[]})").as_object();
  // `status`, `completed` and `failed` are the answers of the three later operations. Only the
  // status failure has a text put before the upstream's message; the two list failures carry it
  // bare.
  struct Case {
    std::string_view name;
    upstream::JsonResult status, completed, failed;
    std::string wantMessage;
  } cases[] = {
      {"the status poll fails", unavailable, empty, empty,
       "get bulk email verification status: " + unavailable.text()},
      {"the completed list fails", ready, unavailable, empty, unavailable.text()},
      {"the failed list fails", ready, empty, unavailable, unavailable.text()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::NiceMock<FakeWhoisClient> client;
    ON_CALL(client, CreateBulkEmailVerification(_, _, _))
        .WillByDefault(Return(upstream::JsonResult(json::parse(R"({"response":{"id":1007}})").as_object())));
    ON_CALL(client, GetBulkEmailVerificationStatus(_, _, _)).WillByDefault(Return(c.status));
    ON_CALL(client, GetBulkEmailVerificationCompleted(_, _, _)).WillByDefault(Return(c.completed));
    ON_CALL(client, GetBulkEmailVerificationFailed(_, _, _)).WillByDefault(Return(c.failed));
    BulkEmailVerificationTool tool(client, "", kWait);
    auto r = tool.Handle(callctx::WithToken(core::Context::background(), std::string(kKey)),
                         call("bulk_email_verification", R"({"emails":["a@example.com"]})"));
    ASSERT_TRUE(r.ok());
    const Answer a = read(*r);
    EXPECT_TRUE(a.isError);
    EXPECT_EQ(a.cause, "upstream_5xx");
    EXPECT_EQ(counts(a.envelope), "error 0/0/0");
    EXPECT_EQ(a.envelope.at("error").at("message").as_string(), c.wantMessage + std::string(kJobGoesOn));
    EXPECT_EQ(jobOf(a.envelope), "email_verification 1007");
  }
}

// paddedRecord(): a record of about `bytes` bytes.
json::object paddedRecord(std::string_view name, std::size_t bytes) {
  // The padding alone has `bytes` characters; the name and the JSON syntax come on top.
  return json::object{{"domainName", name}, {"padding", std::string(bytes, 'x')}};
}

// A finished job whose rows do not fit in one answer is handed over with
// its job_id (as a running one is): bulk_job_results pages the rows.
TEST(NativeJobTools, AFinishedJobTooLargeToAnswerIsHandedOver) {
  // Ten rows with 500 bytes of padding each come to over 5,000 bytes, so the full answer cannot
  // fit, while the short envelope with a job_id can.
  constexpr std::size_t kLimit = 4096;
  {
    SCOPED_TRACE("bulk_whois");
    StrictMock<FakeWhoisClient> client;
    EXPECT_CALL(client, CreateBulkWhois(_, _, _))
        .WillOnce(Return(upstream::JsonResult(json::parse(R"({"requestId":"r-big"})").as_object())));
    // No records are left, so the job is finished; only the size of its rows keeps them out of the
    // answer.
    EXPECT_CALL(client, GetBulkWhoisRecords(_, _, _)).WillOnce([](auto&&, auto&&, auto&&) -> upstream::JsonResult {
      json::array records;
      for (int i = 0; i < 10; ++i) {
        const std::string d = "d" + std::to_string(i);
        records.push_back(json::object{{"domainName", d}, {"whoisRecordStatus", 0}, {"whoisRecord", paddedRecord(d, 500)}});
      }
      return json::object{{"recordsLeft", 0}, {"recordsProcessed", 10}, {"totalRecords", 10}, {"whoisRecords", records}};
    });
    BulkWhoisTool tool(client, "", kWait, kLimit);
    auto r = tool.Handle(callctx::WithToken(core::Context::background(), std::string(kKey)),
                         call("bulk_whois", R"({"domains":)" + listOf(10, "d") + "}"));
    ASSERT_TRUE(r.ok());
    // Measures the encoded result as a whole and not just the text inside it, since the limit
    // applies to what is sent.
    EXPECT_LE(mcp::encodedSize(*r), kLimit);
    const Answer a = read(*r);
    EXPECT_FALSE(a.isError);
    // The status reads "running" although the upstream has finished, so the caller treats it like
    // any other handover and fetches the rows page by page.
    EXPECT_EQ(counts(a.envelope), "running 10/0/0");
    EXPECT_EQ(jobOf(a.envelope), "whois r-big");
    EXPECT_FALSE(a.envelope.contains("results"));
  }
  {
    SCOPED_TRACE("bulk_email_verification");
    StrictMock<FakeWhoisClient> client;
    EXPECT_CALL(client, CreateBulkEmailVerification(_, _, _))
        .WillOnce(Return(upstream::JsonResult(json::parse(R"({"response":{"id":1008}})").as_object())));
    EXPECT_CALL(client, GetBulkEmailVerificationStatus(_, _, _))
        .WillOnce(Return(upstream::JsonResult(
            json::parse(R"({"response":[{"ready":1,"total_emails":10,"processed_emails":10}]})").as_object())));
    // Puts all ten addresses in the completed list, so this list by itself exceeds the limit.
    EXPECT_CALL(client, GetBulkEmailVerificationCompleted(_, _, _)).WillOnce([](auto&&, auto&&, auto&&) -> upstream::JsonResult {
      json::array list;
      for (int i = 0; i < 10; ++i) {
        list.push_back(json::object{{"emailAddress", "e" + std::to_string(i)}, {"result", "ok"}, {"padding", std::string(500, 'x')}});
      }
      return json::object{{"response", list}};
    });
    EXPECT_CALL(client, GetBulkEmailVerificationFailed(_, _, _))
        .WillOnce(Return(upstream::JsonResult(json::parse(R"({"response":[]})").as_object())));
    BulkEmailVerificationTool tool(client, "", kWait, kLimit);
    auto r = tool.Handle(callctx::WithToken(core::Context::background(), std::string(kKey)),
                         call("bulk_email_verification", R"({"emails":)" + listOf(10, "e") + "}"));
    ASSERT_TRUE(r.ok());
    const Answer a = read(*r);
    EXPECT_EQ(counts(a.envelope), "running 10/0/0");
    EXPECT_EQ(jobOf(a.envelope), "email_verification 1008");
  }
}

// ---- bulk_job_status and bulk_job_results ----

// JobCase: one call of a job tool with the caller's key, and what the
// upstream answers each operation (unset: must not be called).
struct JobCase {
  std::string_view name;
  std::string jobId;
  // This body and the ones below are JSON text. An empty one sets no expectation, so the strict
  // mock fails the case if the operation is called anyway.
  std::string_view records{};  // bulk WHOIS getRecords
  std::string_view status{};   // bulk e-mail status
  std::string_view completed{}, failed{};
  std::string want;  // counts and rows, or "CODE: message" for an error envelope
};

// One table runner for both job tools, which are constructed and called in the same way. It folds
// the answer into a single text, so a mismatch shows the whole outcome at once.
template <class ToolT>
void runJobCases(std::span<const JobCase> cases) {
  for (const JobCase& c : cases) {
    SCOPED_TRACE(c.name);
    StrictMock<FakeWhoisClient> client;
    // The body is parsed when the expectation is set, so a malformed table entry throws before the
    // tool runs.
    const auto answer = [](std::string_view body) { return Return(upstream::JsonResult(json::parse(body).as_object())); };
    if (!c.records.empty()) EXPECT_CALL(client, GetBulkWhoisRecords(_, kKey, _)).WillOnce(answer(c.records));
    if (!c.status.empty()) EXPECT_CALL(client, GetBulkEmailVerificationStatus(_, kKey, _)).WillOnce(answer(c.status));
    if (!c.completed.empty()) EXPECT_CALL(client, GetBulkEmailVerificationCompleted(_, kKey, _)).WillOnce(answer(c.completed));
    if (!c.failed.empty()) EXPECT_CALL(client, GetBulkEmailVerificationFailed(_, kKey, _)).WillOnce(answer(c.failed));
    ToolT tool(client, "");
    // Built as a JSON object and not as text, so a job_id needs no escaping.
    json::object args{{"job_id", c.jobId}};
    mcp::CallToolRequest req;
    req.arguments = args;
    auto r = tool.Handle(callctx::WithToken(core::Context::background(), std::string(kKey)), req);
    ASSERT_TRUE(r.ok()) << r.error().text();
    const Answer a = read(*r);
    std::string got;
    if (a.isError) {
      got = std::string(a.envelope.at("error").at("code").as_string()) + ": " +
            std::string(a.envelope.at("error").at("message").as_string());
      // In these tables the error envelopes stem from the job_id the caller passed in, so all of
      // them share this cause.
      EXPECT_EQ(a.cause, "bad_arguments");
    } else {
      // The form is "counts | rows | next N", leaving out the parts that are absent, for example
      // "completed 1/1/0 | a.example ok | next 2".
      got = counts(a.envelope);
      if (std::string rows = rowSummary(a.envelope); !rows.empty()) got += " | " + rows;
      if (const auto* next = a.envelope.if_contains("next_start")) got += " | next " + std::to_string(next->as_int64());
      // The caller already holds the job_id, so the job tools do not repeat it.
      EXPECT_FALSE(a.envelope.contains("job_id"));
    }
    EXPECT_EQ(got, c.want);
  }
}

// Built before main() runs. kKey is constexpr and so already usable then. These ids come before
// the tables that use them, as variables in one file are initialised from top to bottom.
const std::string kWhoisJob = bulk::EncodeJobID("whois", "r-9", kKey);
const std::string kEmailJob = bulk::EncodeJobID("email_verification", "1005", kKey);

// The refusals both tools share: nothing is sent upstream.
const JobCase kRefusals[] = {
    {"made under another key", bulk::EncodeJobID("whois", "r-9", "sim-key-B"), {}, {}, {}, {},
     "TENANT_MISMATCH: job_id tenant mismatch: HMAC does not match caller token"},
    {"no colons", "whois", {}, {}, {}, {},
     "TENANT_MISMATCH: invalid job_id format: expected tool:reqid:hmac, got 1 parts"},
    {"an e-mail job that is not a number", bulk::EncodeJobID("email_verification", "12a", kKey), {}, {}, {}, {},
     R"(INVALID_INPUT: email_verification job_id requestID is not an integer: parsing "12a": invalid syntax)"},
    {"an e-mail job number out of range", bulk::EncodeJobID("email_verification", "99999999999999999999", kKey), {},
     {}, {}, {},
     R"(INVALID_INPUT: email_verification job_id requestID is not an integer: parsing "99999999999999999999": value out of range)"},
};

TEST(BulkJobStatusTool, ProgressOfBothKinds) {
  // Of these refusals, a wrong key or a malformed id gives TENANT_MISMATCH. The e-mail ids "12a"
  // and twenty nines are signed correctly and fail only when turned into a number, which gives
  // INVALID_INPUT.
  runJobCases<BulkJobStatusTool>(kRefusals);
  // The status takes its figures from the job's counters and not from rows: five processed of five
  // read "completed 5/5/0", although one empty record came along. An e-mail job without a usable
  // entry in the list counts as running with nothing known yet.
  const JobCase cases[] = {
      {"a finished WHOIS job", kWhoisJob, R"({"recordsLeft":0,"recordsProcessed":5,"totalRecords":5,"whoisRecords":[{}]})",
       {}, {}, {}, "completed 5/5/0"},
      {"a WHOIS job under way", kWhoisJob, R"({"recordsLeft":3,"recordsProcessed":2,"totalRecords":5})", {}, {}, {},
       "running 5/2/0"},
      {"a finished e-mail job", kEmailJob, {}, R"({"response":[{"ready":1,"total_emails":4,"processed_emails":4}]})",
       {}, {}, "completed 4/4/0"},
      {"an e-mail job not listed", kEmailJob, {}, R"({"response":[]})", {}, {}, "running 0/0/0"},
      {"an e-mail status that is not an object", kEmailJob, {}, R"({"response":[3]})", {}, {}, "running 0/0/0"},
  };
  runJobCases<BulkJobStatusTool>(cases);
}

TEST(BulkJobResultsTool, RowsOnceDone) {
  // The same table as for the status tool, so that both check a job_id alike before they call the
  // upstream.
  runJobCases<BulkJobResultsTool>(kRefusals);
  const JobCase cases[] = {
      {"a WHOIS job under way: progress, no rows", kWhoisJob, R"({"recordsLeft":3,"recordsProcessed":1,"totalRecords":4})",
       {}, {}, {}, "running 4/1/0"},
      {"a finished WHOIS job, inputs from its domain list", kWhoisJob,
       R"({"recordsLeft":0,"domainList":["a.example","b.example",7],"whoisRecords":[{"domainName":"a.example","whoisRecordStatus":0,"whoisRecord":{"x":1}}]})",
       {}, {}, {}, "completed 2/1/1 | a.example ok, b.example INCOMPLETE"},
      {"without a domain list, the records' domains", kWhoisJob,
       R"({"whoisRecords":[{"domainName":"b.example","whoisRecordStatus":1},{"domainName":""},{"domainName":"a.example","whoisRecordStatus":0}]})",
       {}, {}, {}, "completed 2/1/1 | b.example INCOMPLETE, a.example ok"},
      {"more records claimed than sent: the records' domains, more after them", kWhoisJob,
       R"({"totalRecords":5,"whoisRecords":[{"domainName":"a.example","whoisRecordStatus":0}]})", {}, {}, {},
       "completed 1/1/0 | a.example ok | next 2"},
      {"records claimed, none sent: no next_start to loop on", kWhoisJob,
       R"({"totalRecords":5,"whoisRecords":[]})", {}, {}, {}, "completed 0/0/0"},
      {"an e-mail job under way", kEmailJob, {}, R"({"response":[{"ready":0,"total_emails":4,"processed_emails":1}]})",
       {}, {}, "running 4/1/0"},
      {"a finished e-mail job", kEmailJob, {}, R"({"response":[{"ready":1,"total_emails":3,"processed_emails":3}]})",
       R"({"response":[{"emailAddress":"a@example.com","result":"ok"},{"emailAddress":"b@example.com","result":"invalid"}]})",
       R"({"response":[{"emailAddress":"c@example.com"},{"emailAddress":"a@example.com"}]})",
       "completed 3/0/3 | a@example.com VERIFICATION_FAILED, b@example.com INVALID_EMAIL, c@example.com "
       "VERIFICATION_FAILED"},
  };
  runJobCases<BulkJobResultsTool>(cases);
}

// Both tools are driven through the common Tool interface. An empty and a missing job_id get the
// same text, while a number gets the general type error.
TEST(BulkJobTools, AnEmptyJobIDIsAnArgumentError) {
  StrictMock<FakeWhoisClient> client;
  BulkJobStatusTool status(client, "");
  BulkJobResultsTool results(client, "");
  for (Tool* tool : std::initializer_list<Tool*>{&status, &results}) {
    for (std::string_view args : {R"({"job_id":""})", R"({})"}) {
      // Calls each tool under the name from its own definition, so the loop need not spell it out.
      auto r = tool->Handle(core::Context::background(), call(tool->definition().name, args));
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), "validation failed: job_id required");
    }
    auto typed = tool->Handle(core::Context::background(), call(tool->definition().name, R"({"job_id":5})"));
    ASSERT_FALSE(typed.ok());
    EXPECT_EQ(typed.error().text(), kInvalidInput);
  }
}

// Status probes one record; results ask for every record in one page.
TEST(BulkJobTools, WhatTheyAskOfAWhoisJob) {
  StrictMock<FakeWhoisClient> client;
  std::vector<std::string> asked;
  EXPECT_CALL(client, GetBulkWhoisRecords(_, _, _))
      .Times(2)
      .WillRepeatedly([&](auto&&, auto&&, const upstream::GetBulkWhoisRecordsParams& p) {
        asked.push_back(p.RequestID + " max=" + std::to_string(p.MaxRecords) + " start=" + std::to_string(p.StartIndex));
        // One record left keeps the job unfinished, so the results tool stops after this one
        // request as well.
        return upstream::JsonResult(json::parse(R"({"recordsLeft":1})").as_object());
      });
  BulkJobStatusTool status(client, "");
  BulkJobResultsTool results(client, "");
  mcp::CallToolRequest req;
  req.arguments = json::object{{"job_id", bulk::EncodeJobID("whois", "r-9", "")}};
  ASSERT_TRUE(status.Handle(core::Context::background(), req).ok());
  ASSERT_TRUE(results.Handle(core::Context::background(), req).ok());
  // The order is fixed by the two calls above: first the status with a page of 1, then the results
  // with a page of 10000, the most entries a job can have.
  EXPECT_THAT(asked, ::testing::ElementsAre("r-9 max=1 start=1", "r-9 max=10000 start=1"));
}

// FakeJob: a finished upstream job of `rows` entries, answered the way the
// upstream answers: bulk WHOIS records from `startIndex`, at most
// `maxRecords` of them, beside the list of all the job's domains; the
// e-mail lists whole (every third address failed, listed after the
// completed ones). Each record carries about `pad` bytes; the one at
// `huge` far more than any answer holds.
struct FakeJob {
  // The fixture's tests work with indexes from 0, while `start` counts from 1: the entry at start
  // 5 is n4.example.
  int rows = 0;
  std::size_t pad = 300;
  // No index equals -1, so by default no record is oversized.
  int huge = -1;

  static std::string domain(std::int64_t i) { return "n" + std::to_string(i) + ".example"; }
  static std::string email(std::int64_t i) { return "e" + std::to_string(i) + "@example.com"; }
  std::string padding(std::int64_t i) const { return std::string(i == huge ? 100000 : pad, 'x'); }

  // serve(): the fake's answers; `asked` collects each records request as
  // "start=S max=M".
  void serve(FakeWhoisClient& client, std::vector<std::string>& asked) const {
    // The actions keep a pointer to this job and a reference to `asked`. Both must outlive the
    // calls made on the client, so the tests declare them as locals beside it.
    ON_CALL(client, GetBulkWhoisRecords(_, _, _))
        .WillByDefault([this, &asked](auto&&, auto&&, const upstream::GetBulkWhoisRecordsParams& p) -> upstream::JsonResult {
          asked.push_back("start=" + std::to_string(p.StartIndex) + " max=" + std::to_string(p.MaxRecords));
          json::array domains, records;
          // Lists every domain of the job, whichever page was asked for. The tool must therefore
          // pick out the part of this list that belongs to the page.
          for (int i = 0; i < rows; ++i) domains.emplace_back(domain(i));
          // Turns the 1-based start into an index and stops at the end of the job. With 10 rows,
          // start 9 and max 3 give the indexes 8 and 9; start 11 gives none.
          for (std::int64_t i = p.StartIndex - 1; i < std::min<std::int64_t>(rows, p.StartIndex - 1 + p.MaxRecords); ++i) {
            records.push_back(json::object{{"domainName", domain(i)}, {"whoisRecordStatus", 0},
                                           {"whoisRecord", json::object{{"domainName", domain(i)}, {"padding", padding(i)}}}});
          }
          return json::object{{"recordsLeft", 0}, {"recordsProcessed", rows}, {"totalRecords", rows},
                              {"domainList", std::move(domains)}, {"whoisRecords", std::move(records)}};
        });
    ON_CALL(client, GetBulkEmailVerificationStatus(_, _, _)).WillByDefault([this](auto&&, auto&&, auto&&) -> upstream::JsonResult {
      return json::object{{"response", json::array{json::object{{"ready", 1}, {"total_emails", rows}, {"processed_emails", rows}}}}};
    });
    const auto list = [this](bool failed) -> upstream::JsonResult {
      json::array out;
      for (int i = 0; i < rows; ++i) {
        // Indexes 2, 5, 8 and so on are the failed ones. Comparing with `failed` lets one function
        // produce both lists: of ten rows, 0, 1, 3, 4, 6, 7 and 9 are completed.
        if ((i % 3 == 2) != failed) continue;
        out.push_back(json::object{{"emailAddress", email(i)}, {"padding", padding(i)}, {"result", "ok"}});
      }
      return json::object{{"response", std::move(out)}};
    };
    // `list` is copied into each action, because the local lambda is gone by the time the client
    // is called.
    ON_CALL(client, GetBulkEmailVerificationCompleted(_, _, _)).WillByDefault([list](auto&&, auto&&, auto&&) { return list(false); });
    ON_CALL(client, GetBulkEmailVerificationFailed(_, _, _)).WillByDefault([list](auto&&, auto&&, auto&&) { return list(true); });
  }

  // order(): the rows bulk_job_results answers, in order.
  std::vector<std::string> order(std::string_view prefix) const {
    std::vector<std::string> out;
    if (prefix == "whois") {
      for (int i = 0; i < rows; ++i) out.push_back(domain(i));
      return out;
    }
    // First the completed addresses, then the failed ones, each group in index order. For ten rows
    // this gives e0, e1, e3, e4, e6, e7, e9, e2, e5, e8, and `start` counts positions in this
    // order.
    for (bool failed : {false, true}) {
      for (int i = 0; i < rows; ++i) {
        if ((i % 3 == 2) == failed) out.push_back(email(i));
      }
    }
    return out;
  }
};

const std::string kPagedWhoisJob = bulk::EncodeJobID("whois", "r-p", kKey);
const std::string kPagedEmailJob = bulk::EncodeJobID("email_verification", "1010", kKey);

// resultsCall(): one bulk_job_results call with `arguments` besides the job_id.
core::Result<mcp::CallToolResult> resultsCall(BulkJobResultsTool& tool, const std::string& jobId, json::object arguments = {}) {
  // Written into the caller's arguments, which are taken by value, so a case's own object is not
  // changed.
  arguments["job_id"] = jobId;
  mcp::CallToolRequest req;
  req.arguments = std::move(arguments);
  return tool.Handle(callctx::WithToken(core::Context::background(), std::string(kKey)), req);
}

// A client that passes each answer's next_start back reads every row of the
// job once, in order, and no answer passes the result limit.
TEST(BulkJobResultsTool, FollowingNextStartReadsEveryRow) {
  // Far below the 30,000 bytes of padding that 100 rows carry, so the rows have to be split over
  // several answers.
  constexpr std::size_t kLimit = 8192;
  // The two kinds page differently. For WHOIS the start goes upstream with the request, while the
  // e-mail lists come whole and the tool cuts the page out itself.
  for (const std::string& jobId : {kPagedWhoisJob, kPagedEmailJob}) {
    SCOPED_TRACE(jobId);
    const FakeJob job{.rows = 100};
    ::testing::NiceMock<FakeWhoisClient> client;
    std::vector<std::string> asked;
    job.serve(client, asked);
    BulkJobResultsTool tool(client, "", kLimit);

    std::vector<std::string> read_;
    std::int64_t start = 1;
    int answers = 0;
    for (;;) {
      // Ends the loop if next_start should ever stop moving forward, so a paging error shows as a
      // failure and not as a hang.
      ASSERT_LT(++answers, 100) << "no end";
      // The first call gives no start, which also tests that reading begins at row 1 by default.
      auto r = resultsCall(tool, jobId, answers == 1 ? json::object{} : json::object{{"start", start}});
      ASSERT_TRUE(r.ok()) << r.error().text();
      // Checked on every answer and not just the first, since the rows differ from page to page.
      EXPECT_LE(mcp::encodedSize(*r), kLimit);
      const Answer a = read(*r);
      ASSERT_FALSE(a.isError) << r->content[0].text;
      const auto& rows = a.envelope.at("results").as_array();
      EXPECT_EQ(a.envelope.at("status"), "completed");
      EXPECT_EQ(a.envelope.at("total").as_int64(), static_cast<std::int64_t>(rows.size())) << "the rows of this answer";
      for (const auto& row : rows) read_.emplace_back(row.at("input").as_string());
      const auto* next = a.envelope.if_contains("next_start");
      if (!next) break;
      // The next page must begin right after the last row answered. A smaller number would repeat
      // rows, a larger one would skip some.
      EXPECT_EQ(next->as_int64(), start + static_cast<std::int64_t>(rows.size()));
      start = next->as_int64();
    }
    // Comparing the collected inputs with the fixture's order finds lost, repeated and misplaced
    // rows in one step.
    EXPECT_EQ(read_, job.order(bulk::DecodeJobID(jobId, kKey)->prefix));
    // 100 rows with 300 bytes of padding are at least 30,000 bytes, and three answers of 8,192
    // hold only 24,576.
    EXPECT_GT(answers, 3) << "100 rows of 300 bytes take several answers of 8 KiB";
    if (jobId == kPagedWhoisJob) {
      // The tool asks for all remaining rows and then answers as many as fit, so the size limit
      // does not show in the request.
      EXPECT_EQ(asked.front(), "start=1 max=10000") << "every remaining row by default";
    }
  }
}

// Checks single pages against a known job. For e-mail, start 6 and count 3 take positions 6 to 8
// of the completed-then-failed order, which are e7, e9 and e2, and the next page starts at 9.
TEST(BulkJobResultsTool, StartAndCount) {
  struct Case {
    std::string_view name;
    std::string jobId;
    json::object arguments;
    std::string want;       // counts | rows | next_start
    // Empty for an e-mail job, which makes no records request.
    std::string wantAsked;  // the records request, for a WHOIS job
    // The last case raises this to 10002. After row 10000 the next start would be 10001, which the
    // tool itself refuses, so the answer must leave next_start out.
    int rows = 10;          // the job's entries
  } cases[] = {
      {"a WHOIS page within the job", kPagedWhoisJob, {{"start", 5}, {"count", 3}},
       "completed 3/3/0 | n4.example ok, n5.example ok, n6.example ok | next 8", "start=5 max=3"},
      {"the WHOIS job's last rows", kPagedWhoisJob, {{"start", 9}, {"count", 3}},
       "completed 2/2/0 | n8.example ok, n9.example ok", "start=9 max=3"},
      {"past the WHOIS job's end", kPagedWhoisJob, {{"start", 11}}, "completed 0/0/0", "start=11 max=10000"},
      {"an e-mail page: completed addresses first", kPagedEmailJob, {{"start", 6}, {"count", 3}},
       "completed 3/2/1 | e7@example.com ok, e9@example.com ok, e2@example.com VERIFICATION_FAILED | next 9", ""},
      {"past the e-mail job's end", kPagedEmailJob, {{"start", 11}, {"count", 3}}, "completed 0/0/0", ""},
      // No job holds more entries than `start` takes, whatever the upstream lists.
      {"a domain list longer than any job", kPagedWhoisJob, {{"start", 10000}, {"count", 1}},
       "completed 1/1/0 | n9999.example ok", "start=10000 max=1", 10002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeJob job{.rows = c.rows};
    ::testing::NiceMock<FakeWhoisClient> client;
    std::vector<std::string> asked;
    job.serve(client, asked);
    BulkJobResultsTool tool(client, "");
    auto r = resultsCall(tool, c.jobId, c.arguments);
    ASSERT_TRUE(r.ok()) << r.error().text();
    const Answer a = read(*r);
    std::string got = counts(a.envelope);
    if (std::string rows = rowSummary(a.envelope); !rows.empty()) got += " | " + rows;
    if (const auto* next = a.envelope.if_contains("next_start")) got += " | next " + std::to_string(next->as_int64());
    EXPECT_EQ(got, c.want);
    // Only the first records request is compared. For WHOIS it must carry the caller's start and
    // count, with 10000 as the count when none is given.
    EXPECT_EQ(asked.empty() ? "" : asked.front(), c.wantAsked);
  }
}

// A row that no answer can hold is answered as a failed row in its place,
// so that following next_start still moves on to the rows after it.
TEST(BulkJobResultsTool, ARowTooLargeForAnyAnswer) {
  // The first record carries 100,000 bytes of padding against a limit of 4,096, while the other
  // two have 300 each.
  const FakeJob job{.rows = 3, .huge = 0};
  ::testing::NiceMock<FakeWhoisClient> client;
  std::vector<std::string> asked;
  job.serve(client, asked);
  BulkJobResultsTool tool(client, "", 4096);

  auto first = resultsCall(tool, kPagedWhoisJob);
  ASSERT_TRUE(first.ok());
  const Answer a = read(*first);
  // The oversized row is the only one in this answer and counts as failed, even though the
  // upstream delivered its record.
  EXPECT_EQ(counts(a.envelope), "completed 1/0/1");
  EXPECT_EQ(rowSummary(a.envelope), "n0.example RESULT_TOO_LARGE");
  EXPECT_EQ(a.envelope.at("results").at(0).at("error").at("message"),
            "this row alone is larger than the 4096 bytes this server sends in one answer");
  // The data has to go, since it is what does not fit; the error takes its place.
  EXPECT_FALSE(a.envelope.at("results").at(0).as_object().contains("data"));
  // Moves on past the oversized row. Without it a caller would stop here or ask for the same row
  // again.
  ASSERT_EQ(a.envelope.at("next_start"), 2);

  auto rest = resultsCall(tool, kPagedWhoisJob, {{"start", 2}});
  ASSERT_TRUE(rest.ok());
  const Answer b = read(*rest);
  // The two remaining rows fit into one answer, so the job is read to its end in two calls.
  EXPECT_EQ(rowSummary(b.envelope), "n1.example ok, n2.example ok");
  EXPECT_FALSE(b.envelope.contains("next_start"));
}

// The job_id is valid, so a refusal can only come from `start` or `count`. Both accept 1 to 10000;
// the table tries the values just outside, 0 and 10001, and a count given as text.
TEST(BulkJobResultsTool, StartAndCountRefusals) {
  StrictMock<FakeWhoisClient> client;
  BulkJobResultsTool tool(client, "");
  struct Case {
    std::string_view arguments, want;
  } cases[] = {
      {R"({"start":0})", "validation failed: start must be between 1 and 10000, got: 0"},
      {R"({"start":10001})", "validation failed: start must be between 1 and 10000, got: 10001"},
      {R"({"count":0})", "validation failed: count must be between 1 and 10000, got: 0"},
      {R"({"count":10001})", "validation failed: count must be between 1 and 10000, got: 10001"},
      {R"({"count":"5"})", kInvalidInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    // These are handler errors that arise before the upstream is asked, although the job_id names
    // a job that could be queried.
    auto r = resultsCall(tool, kPagedWhoisJob, json::parse(c.arguments).as_object());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
  }
}

}  // namespace
}  // namespace velloran::tools
