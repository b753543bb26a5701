/*
 * Checks the upstream client end to end by sending HTTP requests to a TestServer and comparing
 * both what the server received and what the caller gets back. A test scripts the replies, builds
 * a client through the fixture, makes its calls and then reads the request count, the recorded
 * retry waits and the error. Errors are checked by exact text and by type. Time in the rate-limit
 * tests comes from a fake clock, while the timeout tests use short real delays.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/json/parse.hpp>

#include "core/json_writer.hpp"
#include "ratelimit/limiter.hpp"
#include "unit/upstream/client_fixture.hpp"
#include "upstream/errors.hpp"

namespace velloran::upstream {
namespace {

using testing::Reply;
using testing::TestServer;
using namespace std::chrono_literals;

// A server that answers its n-th request with script[n] (the last one repeats).
std::unique_ptr<TestServer> scripted(std::vector<Reply> script) {
  // The counter lives in a shared_ptr because the handler keeps using it after this function has
  // returned, and it is atomic so that requests handled at the same time still take different
  // replies.
  auto n = std::make_shared<std::atomic<std::size_t>>(0);
  return std::make_unique<TestServer>([script = std::move(script), n](const testing::RecordedRequest&) {
    const std::size_t i = n->fetch_add(1);
    // Past the end, the index is held at the last reply: with two replies, requests 0, 1 and 5 get
    // replies 0, 1 and 1. The script needs at least one reply, since size() - 1 would wrap around
    // on an empty one.
    return script[std::min(i, script.size() - 1)];
  });
}

RequestParams queryParams(QueryValues q) { return RequestParams{std::move(q), {}}; }
RequestParams bodyParams(const char* json) {
  return RequestParams{{}, boost::json::parse(json).as_object()};
}

class ClientTest : public ClientFixture {
 protected:
  // A client whose local limiter holds one token, refilled at `ratePerSec`
  // by the clock `clock`.
  std::shared_ptr<Client> limitedClient(const std::string& baseURL, double ratePerSec, const core::Clock& clock) {
    // With a burst of one, the first call for a key spends the only token, and the next call for
    // that key is refused until the clock has moved on far enough to refill it.
    ClientConfig config;
    config.UpstreamRatePerSec = ratePerSec;
    config.UpstreamBurst = 1;
    ClientOptions options;
    // Only the address is passed on, so the clock has to outlive the client; callers declare it
    // first.
    options.clock = &clock;
    return makeClient(baseURL, config, options);
  }
};

TEST_F(ClientTest, AuthenticationAndRequestBytes) {
  struct Case {
    const char* name;
    const char* service;
    RequestParams params;
    std::string baseSuffix;
    const char* method;
    const char* path;
    std::string query;
    std::string body;
    bool bearer;
  };
  const Case cases[] = {
      {"GET keeps the base query, adds outputFormat, one apiKey", "domain_info",
       queryParams({{"domainName", "a b.com"}}), "/ignored?z=9&apiKey=stale", "GET", "/api/v1",
       "apiKey=" + K + "&domainName=a+b.com&outputFormat=json&z=9", "", false},
      {"GET without outputFormat", "account_balance", {}, "", "GET",
       "/user-service/account-balance", "apiKey=" + K, "", false},
      {"POST with the key in a bearer header only", "whois", bodyParams(R"({"domainName":"x.com"})"),
       "", "POST", "/whoisserver/WhoisService", "", "{\"domainName\":\"x.com\",\"outputFormat\":\"json\"}\n",
       true},
      {"POST with the key in the body only", "reverse_whois",
       bodyParams(R"({"basicSearchTerms":{"include":["a<b"]}})"), "", "POST", "/api/v2", "",
       "{\"apiKey\":\"" + K +
           "\",\"basicSearchTerms\":{\"include\":[\"a\\u003cb\"]},\"outputFormat\":\"json\"}\n",
       false},
      {"POST with the key in the query and no outputFormat", "categorization",
       bodyParams(R"({"domain":"x.com"})"), "", "POST", "/api/v4/categorize", "apiKey=" + K,
       "{\"domain\":\"x.com\"}\n", false},
  };
  auto server = scripted({Reply::json(R"({"ok":true})")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = makeClient(server->baseURL() + c.baseSuffix);
    auto r = client->sendRequest(bg, "", c.service, c.params);
    ASSERT_TRUE(r.ok()) << r.error().text();
    const auto req = server->requests().back();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.path, c.path);
    EXPECT_EQ(req.query, c.query);
    EXPECT_EQ(req.body, c.body);
    // The empty expectation matters as much as the filled one: the key must not travel in the
    // header when it already goes in the query or the body.
    EXPECT_EQ(req.header("Authorization"), c.bearer ? "Bearer " + K : "");
    EXPECT_EQ(req.header("Content-Type"), std::string(c.method) == "POST" ? "application/json" : "");
    EXPECT_EQ(req.header("User-Agent"), "mcp-velloranapi/1.16.1 (actor=mcp; channel=test)");
    EXPECT_EQ(req.header("Host"), "127.0.0.1:" + std::to_string(server->port()));
  }
}

TEST_F(ClientTest, CallerKeyWinsAndSomeKeyIsRequired) {
  auto server = scripted({Reply::json("{}")});
  auto client = makeClient(server->baseURL());
  ASSERT_TRUE(client->sendRequest(bg, "caller-key-1", "account_balance", {}).ok());
  EXPECT_EQ(server->requests().back().query, "apiKey=caller-key-1");

  // Built without makeClient, which would put kKey in place of the empty key and hide the case
  // under test.
  auto keyless = std::make_shared<Client>(
      ClientConfig{"", server->baseURL(), 10s, "", 0, 0}, "1.16.1", "", ClientOptions{});
  auto r = keyless->sendRequest(bg, "", "account_balance", {});
  EXPECT_EQ(r.error(), errTokenRequired());
  auto raw = keyless->sendRequestRaw(bg, "", "website_screenshot", {});
  EXPECT_EQ(raw.error(), errTokenRequired());
  // Still the one request from the first call, so neither keyless call reached the server.
  EXPECT_EQ(server->requestCount(), 1u);
}

TEST_F(ClientTest, HeaderValuesWithLineBreaksAreNeverSent) {
  // libcurl sends header values as given: a CR/LF would end the header and
  // add others (or a whole request). Whatever fills a header, nothing goes out.
  struct Case {
    const char* name;
    std::string callerKey, serverKey, channel;
    const char* service;
    RequestParams params;
    std::string wantText;
  };
  const RequestParams whois = bodyParams(R"({"domainName":"x.com"})");
  // The first three rows use whois because it sends the key in a header; domain_info puts it in
  // the query, which leaves the User-Agent as the header to spoil. The NUL is appended as a
  // one-character string because a literal read as a C string would end there.
  const Case cases[] = {
      {"caller key in the bearer header", K + "\r\nX-Injected: yes", "", "", "whois", whois,
       "header Authorization holds a CR, LF or NUL character; the request was not sent"},
      {"server-wide key with a bare LF", "", K + "\nContent-Length: 0", "", "whois", whois,
       "header Authorization holds a CR, LF or NUL character; the request was not sent"},
      {"key with a NUL", std::string(K + std::string(1, '\0') + "x"), "", "", "whois", whois,
       "header Authorization holds a CR, LF or NUL character; the request was not sent"},
      {"channel in the User-Agent of a GET", "", "", "test\r\nX-Injected: yes", "domain_info",
       queryParams({{"domainName", "x.com"}}), "header User-Agent holds a CR, LF or NUL character; the request was not sent"},
  };
  auto server = scripted({Reply::json("{}")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientConfig config;
    config.APIKey = c.serverKey;
    config.Channel = c.channel;
    auto client = makeClient(server->baseURL(), config);
    auto r = client->sendRequest(bg, c.callerKey, c.service, c.params);
    ASSERT_FALSE(r.ok());
    // The sentinel lets a caller recognise this refusal without parsing text, while the exact text
    // names the header and not its value, which may be the key.
    EXPECT_TRUE(core::is(r.error(), errInvalidHeaderValue())) << r.error().text();
    EXPECT_EQ(r.error().text(), "API request failed: " + c.wantText);
    EXPECT_EQ(server->requestCount(), 0u);
  }
  EXPECT_TRUE(waits().empty());  // refused at once, never retried
}

TEST_F(ClientTest, RetryPolicy) {
  auto status = [](int code, const char* reason, std::string body = "") {
    Reply r = Reply::json(std::move(body), code, reason);
    return r;
  };
  struct Case {
    const char* name;
    const char* service;
    std::vector<Reply> script;
    std::size_t wantRequests;
    std::vector<long long> wantWaits;
    std::string wantError;  // empty: success
  };
  // Waits are in milliseconds and double from 20 to 40, with three attempts as the limit for a
  // service that may be repeated. When all three fail, the error carries the last message, "down
  // 3". The job-creating service and the plain 500 get one attempt and no wait.
  const Case cases[] = {
      {"503 then 200", "domain_info", {status(503, "Service Unavailable"), Reply::json(R"({"a":1})")},
       2, {20}, ""},
      {"three 503s: the third answer decides", "domain_info",
       {status(503, "Service Unavailable", R"({"message":"down 1"})"),
        status(503, "Service Unavailable", R"({"message":"down 2"})"),
        status(503, "Service Unavailable", R"({"message":"down 3"})")},
       3, {20, 40}, R"(API returned error status 503: "down 3")"},
      {"502 and 504 retried too", "dns_history",
       {status(502, "Bad Gateway"), status(504, "Gateway Timeout"), Reply::json("{}")}, 3, {20, 40}, ""},
      {"non-idempotent service sent once", "bulk_whois_create", {status(503, "Service Unavailable")}, 1,
       {}, "API returned error status 503: 503 Service Unavailable"},
      {"500 not retried", "domain_info", {status(500, "Internal Server Error")}, 1, {},
       "API returned error status 500: 500 Internal Server Error"},
      {"reset connection retried", "domain_info",
       {Reply::failing(Reply::Fault::kReset), Reply::json(R"({"a":1})")}, 2, {20}, ""},
      {"closed without answer retried", "whois",
       {Reply::failing(Reply::Fault::kClose), Reply::failing(Reply::Fault::kClose), Reply::json("{}")}, 3,
       {20, 40}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = scripted(c.script);
    auto client = makeClient(server->baseURL());
    // The fixture keeps one list of waits for the whole test, so each row compares just the part
    // it added. After the first row the list is {20}; the second row starts at index 1 and sees
    // {20, 40}.
    const std::size_t waitsBefore = waits().size();
    auto r = client->sendRequest(bg, "", c.service, {});
    EXPECT_EQ(server->requestCount(), c.wantRequests);
    const auto all = waits();
    EXPECT_EQ(std::vector<long long>(all.begin() + waitsBefore, all.end()), c.wantWaits);
    if (c.wantError.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().text();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.wantError);
    }
  }
}

// libcurl resends a request, unasked, when a kept-alive connection closes
// before any answer: a job would be created twice. Here the second call
// finds the first call's connection idle, and the upstream closes it after
// reading the request.
TEST_F(ClientTest, JobCreationIsSentOnceEvenOnAReusedConnection) {
  struct Case {
    const char* service;
    std::size_t wantRequests;
    bool wantOk;
  };
  // The count includes the first call, which succeeds: two means the closed request was not
  // repeated, three means it was sent once more and answered.
  const Case cases[] = {
      {"bulk_whois_create", 2, false},
      {"domain_info", 3, true},  // a lookup may go again, by libcurl or by the retry policy
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    // The first reply leaves the connection idle, the second closes it without an answer, and the
    // third is there for a repeat, so a job sent twice would show up as a success.
    auto server = scripted({Reply::json("{}"), Reply::failing(Reply::Fault::kClose), Reply::json("{}")});
    auto client = makeClient(server->baseURL());
    ASSERT_TRUE(client->sendRequest(bg, "", c.service, {}).ok());
    auto r = client->sendRequest(bg, "", c.service, {});
    EXPECT_EQ(server->requestCount(), c.wantRequests);
    EXPECT_EQ(r.ok(), c.wantOk);
  }
}

TEST_F(ClientTest, TransportFailuresAreRedactedAndTyped) {
  std::string deadURL;
  {
    // The server is destroyed at the end of the block, which leaves an address where nothing
    // listens, so the client's connections fail.
    TestServer gone([](const auto&) { return Reply::json("{}"); });
    deadURL = gone.baseURL();
  }
  auto client = makeClient(deadURL);
  auto r = client->sendRequest(bg, "", "domain_info", queryParams({{"domainName", "x.com"}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(waits(), (std::vector<long long>{20, 40}));  // three attempts
  // The same error is found both as a URLError, which carries the operation and the address, and
  // as a NetworkError; a failed connection must not count as a timeout.
  const auto* u = core::as<URLError>(r.error());
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Op, "Get");
  EXPECT_EQ(u->URL, deadURL + "/api/v1?apiKey=[REDACTED]&domainName=x.com&outputFormat=json");
  EXPECT_NE(core::as<NetworkError>(r.error()), nullptr);
  EXPECT_FALSE(u->Timeout());
  EXPECT_TRUE(r.error().text().starts_with("API request failed: Get \"" + deadURL +
                                           "/api/v1?apiKey=[REDACTED]&domainName=x.com&outputFormat=json\": "))
      << r.error().text();
  EXPECT_EQ(r.error().text().find(K), std::string::npos);
}

// A token bucket per key sits in front of the network: a call without a token is refused locally
// with the same error type as an upstream 429.
TEST_F(ClientTest, LocalUpstreamRateLimit) {
  // The bucket refills only when the test advances this clock, so the second call is refused
  // however slowly the test runs.
  core::FakeClock clock;
  auto server = scripted({Reply::json("{}")});
  auto client = limitedClient(server->baseURL(), 1, clock);

  ASSERT_TRUE(client->sendRequest(bg, "", "domain_info", {}).ok());
  auto refused = client->sendRequest(bg, "", "domain_info", {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(server->requestCount(), 1u);  // never left the process
  const auto* tm = core::as<TooManyRequestsError>(refused.error());
  ASSERT_NE(tm, nullptr);
  EXPECT_EQ(tm->Message, "local upstream rate limit reached for this API token; the request was not sent");
  EXPECT_EQ(tm->RetryAfterSeconds, 1);
  EXPECT_EQ(tm->Bucket, "second");
  EXPECT_FALSE(tm->Terminal);
  EXPECT_EQ(tm->SuggestedTool, "");
  EXPECT_TRUE(core::is(refused.error(), errRateLimited()));
  EXPECT_TRUE(refused.error().text().starts_with(
      "API request failed: Rate limit exceeded on the per-second quota. Wait 1 seconds before retrying."));

  // Another key has its own bucket; the first refills after a second.
  EXPECT_TRUE(client->sendRequest(bg, "other-key-22", "domain_info", {}).ok());
  clock.advance(1s);
  EXPECT_TRUE(client->sendRequest(bg, "", "domain_info", {}).ok());
  EXPECT_EQ(server->requestCount(), 3u);
  EXPECT_EQ(client->upstreamLimiter()->burst(), 1);

  // A rate without a burst gets a burst of 10, and without a rate there is no limiter at all, so
  // code that asks for it has to expect a null pointer.
  ClientConfig defaultBurst;
  defaultBurst.UpstreamRatePerSec = 2;
  EXPECT_EQ(makeClient(server->baseURL(), defaultBurst)->upstreamLimiter()->burst(), 10);
  EXPECT_EQ(makeClient(server->baseURL())->upstreamLimiter(), nullptr);
}

// The refusal states the limiter's wait rounded up to whole seconds, also
// when a tiny rate makes that wait the longest duration there is.
TEST_F(ClientTest, LocalRefusalWaitOverRates) {
  auto server = scripted({Reply::json("{}")});
  // The wait for one token is 1 / rate: 0.4 gives 2.5 seconds, stated as 3, and 1e-9 gives
  // 1000000000. At 1e-12 the result, 1e12 seconds, no longer fits a 64-bit count of nanoseconds,
  // so it is held at the largest one, about 9223372036.85 seconds, and rounded up to 9223372037.
  // The smallest positive double ends at the same limit.
  const struct {
    const char* name;
    double ratePerSec;
    std::int64_t wantSeconds;
  } cases[] = {
      {"a token every 2.5 seconds", 0.4, 3},
      {"a token every 31.7 years", 1e-9, 1000000000},
      {"1e-12 per second: the longest wait", 1e-12, 9223372037},
      {"the smallest positive rate", 5e-324, 9223372037},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::FakeClock clock;
    auto client = limitedClient(server->baseURL(), c.ratePerSec, clock);
    ASSERT_TRUE(client->sendRequest(bg, "", "domain_info", {}).ok());
    auto refused = client->sendRequest(bg, "", "domain_info", {});
    ASSERT_FALSE(refused.ok());
    const auto* tm = core::as<TooManyRequestsError>(refused.error());
    ASSERT_NE(tm, nullptr) << refused.error().text();
    EXPECT_EQ(tm->RetryAfterSeconds, c.wantSeconds);
    EXPECT_TRUE(refused.error().text().starts_with(
        "API request failed: Rate limit exceeded on the per-second quota. Wait " +
        std::to_string(c.wantSeconds) + " seconds before retrying."))
        << refused.error().text();
  }
}

TEST_F(ClientTest, StatusMapping) {
  auto withHeader = [](Reply r, const char* k, const char* v) {
    r.headers.emplace_back(k, v);
    return r;
  };
  const std::string refused = errRefused().text();
  struct Case {
    const char* name;
    const char* service;
    Reply reply;
    std::string wantText;
    std::function<void(const core::Error&)> check;
  };
  // The message may stand under messages, message or error, and an object there is quoted as JSON
  // text. The wording of a 429 depends on the quota its message names: a minute limit gives a wait
  // of 30 seconds, while a monthly one is terminal even with a Retry-After of 7. A body over 64
  // KiB gives no message, and a status line without a reason gets the standard one for its code.
  const Case cases[] = {
      {"401 with messages", "domain_info", Reply::json(R"({"messages":"Access restricted"})", 401, "Unauthorized"),
       "\"Access restricted\": " + refused,
       [](const core::Error& e) { EXPECT_TRUE(core::is(e, errRefused())); }},
      {"403 with an empty body", "domain_info", Reply::json("", 403, "Forbidden"), refused,
       [](const core::Error& e) { EXPECT_NE(core::as<UnauthorizedError>(e), nullptr); }},
      {"403 with a non-JSON body", "domain_info", Reply::json("<html>no</html>", 403, "Forbidden"), refused,
       nullptr},
      {"422", "reverse_whois", Reply::json(R"({"message":"bad term"})", 422, "Unprocessable Entity"),
       "\"bad term\": " + errInvalidParams().text(),
       [](const core::Error& e) { EXPECT_TRUE(core::is(e, errInvalidParams())); }},
      {"429 per minute from whois", "whois",
       Reply::json(R"({"message":"Too many requests per minute"})", 429, "Too Many Requests"),
       "Rate limit exceeded on the per-minute quota. Wait 30 seconds before retrying. Do not retry "
       "more than once without user approval. If you are processing many inputs in a loop, switch "
       "to \"bulk_whois\" which accepts arrays in a single call. Upstream message: \"Too many "
       "requests per minute\".",
       [](const core::Error& e) {
         // ASSERT_NE returns from the lambda only, which is enough to keep a null pointer from
         // being read below.
         const auto* tm = core::as<TooManyRequestsError>(e);
         ASSERT_NE(tm, nullptr);
         EXPECT_EQ(tm->Bucket, "minute");
         EXPECT_EQ(tm->SuggestedTool, "bulk_whois");
       }},
      {"429 monthly with Retry-After", "whois_history",
       withHeader(Reply::json(R"({"error":"Monthly limit"})", 429, "Too Many Requests"), "Retry-After", "7"),
       "Rate limit exceeded and cannot recover by waiting (likely a monthly subscription quota). "
       "Stop retrying and surface this to the user. Suggest checking the VelloranAPI dashboard or "
       "upgrading the plan. Upstream message: \"Monthly limit\".",
       [](const core::Error& e) {
         const auto* tm = core::as<TooManyRequestsError>(e);
         ASSERT_NE(tm, nullptr);
         EXPECT_EQ(tm->RetryAfterSeconds, 7);
         EXPECT_TRUE(tm->Terminal);
       }},
      {"429 echoing the key", "domain_info",
       Reply::json(R"({"message":"slow down, apiKey=)" + K + R"("})", 429, "Too Many Requests"),
       "Rate limit exceeded. Wait 30 seconds before retrying. Do not retry more than once without "
       "user approval. Upstream message: \"slow down, apiKey=[REDACTED]\".",
       nullptr},
      {"500 with an object message", "domain_info",
       Reply::json(R"({"error":{"code":1}})", 500, "Internal Server Error"),
       R"(API returned error status 500: "{\"code\":1}")",
       [](const core::Error& e) { EXPECT_EQ(core::as<UpstreamStatusError>(e)->StatusCode, 500); }},
      {"201 is not a success", "domain_info", Reply::json(R"({"ok":true})", 201, "Created"),
       "API returned error status 201: 201 Created",
       [](const core::Error& e) { EXPECT_NE(core::as<HTTPStatusError>(e), nullptr); }},
      {"status line without a reason", "domain_info", Reply::json("", 404, ""),
       "API returned error status 404: 404 Not Found", nullptr},
      {"custom reason", "domain_info", Reply::json("", 418, "I'm a teapot"),
       "API returned error status 418: 418 I'm a teapot", nullptr},
      {"error body over 64 KiB", "domain_info",
       Reply::json(R"({"message":"x","pad":")" + std::string(70000, 'p') + R"("})", 500, "Internal Server Error"),
       "API returned error status 500: 500 Internal Server Error", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = scripted({c.reply});
    auto r = makeClient(server->baseURL())->sendRequest(bg, "", c.service, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.wantText);
    if (c.check) c.check(r.error());
  }
}

TEST_F(ClientTest, SuccessBodies) {
  struct Case {
    const char* name;
    Reply reply;
    const char* want;  // nullptr: JSONError
  };
  // A value that is not an object is wrapped under result, and text after the first complete value
  // is ignored. The first reply names b before a, so the expected text also shows that names are
  // written in order.
  const Case cases[] = {
      {"object", Reply::json(R"({"b":1,"a":"x"})"), R"({"a":"x","b":1})"},
      {"array", Reply::json("[1,2]"), R"({"result":[1,2]})"},
      {"scalar", Reply::json("\"ok\""), R"({"result":"ok"})"},
      {"trailing text", Reply::json(R"({"a":1}<!-- -->)"), R"({"a":1})"},
      {"empty", Reply::json(""), nullptr},
      {"html", Reply::json("<html></html>"), nullptr},
      {"cut short", [] { Reply r = Reply::json(R"({"a":[1,2)"); r.fault = Reply::Fault::kCutBody; return r; }(),
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = scripted({c.reply});
    auto r = makeClient(server->baseURL())->sendRequest(bg, "", "domain_info", {});
    // Damaged bodies are not asked for again: the status was 200, so even the cut body fails after
    // one request. With tracing on the outcome differs, as UnreadableBodyFailsTheExchange shows.
    EXPECT_EQ(server->requestCount(), 1u);
    if (c.want == nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(core::as<JSONError>(r.error()), nullptr) << r.error().text();
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(core::toJson(boost::json::value(std::move(*r))), c.want);
    }
  }
}

// Shows what each call does at the size limit: sendRequest parses the cut text and reports
// incomplete JSON, while sendRequestRaw refuses the answer, since a caller could not tell that raw
// bytes were cut.
TEST_F(ClientTest, BodyCaps) {
  // The real 32 MiB cap, on both paths.
  const std::string big = R"({"a":")" + std::string(kMaxSuccessBody, 'x') + R"("})";
  // The body is 8 bytes over the cap, six before the x's and two after, so the cut takes off the
  // closing quote and brace. The handler holds a reference to big, which therefore has to be
  // declared before the server.
  auto server = std::make_unique<TestServer>([&big](const testing::RecordedRequest&) { return Reply::json(big); });
  auto client = makeClient(server->baseURL());
  auto json = client->sendRequest(bg, "", "domain_info", {});
  ASSERT_FALSE(json.ok());
  EXPECT_EQ(json.error().text(),
            "failed to parse JSON response: incomplete JSON (the body was cut at the 33554432-byte cap)");
  auto raw = client->sendRequestRaw(bg, "", "website_screenshot", {});
  EXPECT_EQ(raw.error().text(), "upstream response exceeded the 33554432-byte cap");

  // At the cap exactly the bytes come through (a small cap keeps this cheap).
  ClientOptions small;
  small.successCap = 1000;
  auto exact = std::make_unique<TestServer>([](const testing::RecordedRequest& req) {
    // The query picks the size: size=over gets 1001 bytes, one more than the cap, and size=at gets
    // exactly 1000.
    return Reply::json(std::string(req.query.find("over") != std::string::npos ? 1001 : 1000, 'b'));
  });
  auto capped = makeClient(exact->baseURL(), {}, small);
  auto ok = capped->sendRequestRaw(bg, "", "website_screenshot", queryParams({{"size", "at"}}));
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->size(), 1000u);
  auto over = capped->sendRequestRaw(bg, "", "website_screenshot", queryParams({{"size", "over"}}));
  EXPECT_EQ(over.error().text(), "upstream response exceeded the 1000-byte cap");

  auto post = capped->sendRequestRaw(bg, "", "whois", {});
  EXPECT_EQ(post.error().text(), R"(sendRequestRaw only supports GET, got "POST" for service "whois")");
}

// Four ways for a call to end early, told apart by the error: the client's own timeout, the
// caller's deadline, a cancellation and a body that stops halfway.
TEST_F(ClientTest, TimeoutsAndCancellation) {
  auto hang = scripted({Reply::failing(Reply::Fault::kHang)});

  // The client timeout: a timeout, not retried.
  ClientConfig shortTimeout;
  shortTimeout.Timeout = 200ms;
  auto r = makeClient(hang->baseURL(), shortTimeout)->sendRequest(bg, "", "domain_info", {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::is(r.error(), core::errDeadlineExceeded())) << r.error().text();
  ASSERT_NE(core::as<URLError>(r.error()), nullptr);
  EXPECT_TRUE(core::as<URLError>(r.error())->Timeout());
  EXPECT_EQ(hang->requestCount(), 1u);

  // The request deadline, shorter than the client timeout.
  auto [withDeadline, cancelDeadline] = bg.withTimeout(200ms);
  // The client timeout is makeClient's default of 10 seconds here, so the 200 ms deadline in the
  // context is the one that ends the call.
  auto d = makeClient(hang->baseURL())->sendRequest(withDeadline, "", "domain_info", {});
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(core::is(d.error(), core::errDeadlineExceeded()));
  EXPECT_TRUE(d.error().text().ends_with(": context deadline exceeded")) << d.error().text();
  cancelDeadline();

  // Cancellation wakes the transfer as soon as it happens.
  std::promise<void> arrived;
  auto arrivedOnce = std::make_shared<std::once_flag>();
  TestServer waiting([&](const testing::RecordedRequest&) {
    // A promise may be set just once and throws on a second try, so call_once keeps a repeated
    // request from raising an exception in the server's handler.
    std::call_once(*arrivedOnce, [&] { arrived.set_value(); });
    return Reply::failing(Reply::Fault::kHang);
  });
  auto [ctx, cancel] = bg.withCancel();
  auto client = makeClient(waiting.baseURL());
  auto call = std::async(std::launch::async, [&, ctx = ctx] {
    return client->sendRequest(ctx, "", "domain_info", {});
  });
  // Waiting for the request to arrive makes sure the cancellation meets a transfer under way and
  // not one that has yet to start.
  arrived.get_future().wait();
  cancel();
  auto c = call.get();
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(core::is(c.error(), core::errCanceled())) << c.error().text();
  EXPECT_EQ(waiting.requestCount(), 1u);

  // A body that stalls after the head: the timeout stays visible inside the JSON error.
  Reply stall = Reply::json(R"({"a":)");
  // The head says 200, so the call has got as far as reading the body when the time runs out; that
  // makes it a JSONError with the deadline error inside.
  stall.fault = Reply::Fault::kHangAfterHead;
  auto stalled = scripted({stall});
  auto s = makeClient(stalled->baseURL(), shortTimeout)->sendRequest(bg, "", "domain_info", {});
  ASSERT_FALSE(s.ok());
  EXPECT_NE(core::as<JSONError>(s.error()), nullptr) << s.error().text();
  EXPECT_TRUE(core::is(s.error(), core::errDeadlineExceeded()));
}

TEST_F(ClientTest, ServiceHostsUnderTheApiDomain) {
  auto server = scripted({Reply::json("{}")});
  // The port is part of the domain string, so the service hosts built from it still lead to the
  // test server.
  const std::string domain = "sim.localhost:" + std::to_string(server->port());
  ClientOptions options;
  options.apiDomain = domain;
  auto client = makeClient("http://" + domain, {}, options);
  ASSERT_TRUE(client->sendRequest(bg, "", "whois_history", bodyParams("{}")).ok());
  ASSERT_TRUE(client->sendRequest(bg, "", "dns_lookup", {}).ok());
  const auto reqs = server->requests();
  EXPECT_EQ(reqs[0].header("Host"), "whois-history." + domain);
  EXPECT_EQ(reqs[1].header("Host"), "www." + domain);
  EXPECT_EQ(reqs[1].path, "/whoisserver/DNSService");
  EXPECT_EQ(*client->buildServiceURL("reverse_mx"), "http://reverse-mx." + domain + "/api/v1");
}

// A base URL whose host name begins with a dotted address reaches that name
// (libcurl resolves *.localhost to loopback itself), never the address alone
// on the default port.
TEST_F(ClientTest, BaseHostThatBeginsWithAnAddressIsAName) {
  auto server = scripted({Reply::json(R"({"ok":true})")});
  const std::string host = "127.0.0.1.localhost:" + std::to_string(server->port());
  auto client = makeClient("http://" + host);
  auto r = client->sendRequest(bg, "", "domain_info", queryParams({{"domainName", "x.com"}}));
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(server->requestCount(), 1u);
  EXPECT_EQ(server->requests()[0].header("Host"), host);
  EXPECT_EQ(server->requests()[0].path, "/api/v1");
}

}  // namespace
}  // namespace velloran::upstream

namespace velloran::upstream {
namespace {

TEST_F(ClientTest, ConcurrentCallsShareTheClient) {
  TestServer server([](const testing::RecordedRequest& req) {
    // The 11 is the length of "domainName=". The value ends at the next &, which is there because
    // outputFormat follows in name order.
    const std::size_t at = req.query.find("domainName=") + 11;
    return Reply::json(R"({"echo":")" + req.query.substr(at, req.query.find('&', at) - at) + R"("})");
  });
  auto client = makeClient(server.baseURL());
  constexpr int kThreads = 8, kCalls = 20;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Each thread asks for its ten domains twice, such as d3-4x in calls 4 and 14. The full
        // count of 160 requests below shows that repeats are sent again and not answered from the
        // first reply.
        const std::string domain = "d" + std::to_string(t) + "-" + std::to_string(i % 10) + "x";
        auto r = client->GetDomainInfo(bg, "", {.DomainName = domain});
        // An answer handed to the wrong call would carry another domain and leave the count short
        // of 160.
        if (r.ok() && r->at("echo").as_string() == domain) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads * kCalls);
  EXPECT_EQ(server.requestCount(), static_cast<std::size_t>(kThreads * kCalls));
}

}  // namespace
}  // namespace velloran::upstream
