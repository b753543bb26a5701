// Drives the real velloranapi-sim over HTTP: routing, key checks, answers,
// faults, scenarios, the journal and bulk jobs.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <ctime>
#include <memory>
#include <set>

#include "core/base64.hpp"
#include "core/strings.hpp"
#include "support/sim_process.hpp"

namespace velloran::sim::testing {
namespace {

namespace json = boost::json;

// The fixture passes only kExtraKey with --key. The tests expect kKey to be accepted everywhere,
// kLowKey to own an account with 42 credits of each product, and kEmptyKey to own one that has run
// out.
constexpr std::string_view kKey = "sim-test-4f1c9a7e";
constexpr std::string_view kExtraKey = "extra-key-7b3e2d91";
constexpr std::string_view kLowKey = "sim-low-test-5d2a";
constexpr std::string_view kEmptyKey = "sim-empty-test-8c1f";
// Expected to be refused with 403. Several case tables spell this key, kExtraKey, kLowKey and
// kEmptyKey out inside their literals, so a change to a constant here has to be repeated there.
constexpr std::string_view kUnknownKey = "unknown-key-31b7c0";
// The keys searched for in the simulator's output after each test. A key used by a new test is
// covered by that check only once it is listed here.
const std::string_view kAllKeys[] = {kKey, kExtraKey, kLowKey, kEmptyKey, kUnknownKey};

// Replaces each {K} marker with kKey, so "apiKey={K}" becomes "apiKey=sim-test-4f1c9a7e". The
// search restarts at the beginning after each replacement, which ends only because kKey does not
// itself contain {K}. Text without a marker comes back unchanged.
std::string withKey(std::string_view text) {
  std::string out(text);
  for (std::size_t p; (p = out.find("{K}")) != std::string::npos;) out.replace(p, 3, kKey);
  return out;
}

// A body that is not JSON marks the test as failed but does not stop it. The caller then gets a
// JSON null, on which at() finds nothing for any non-empty path.
json::value parse(const HttpResponse& r) {
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  if (ec) ADD_FAILURE() << "not JSON: " << r.body.substr(0, 300);
  return v;
}

// at(): the value at a slash-separated path ("result/records/0/domain").
const json::value* at(const json::value& v, std::string_view path) {
  // The result points into v, so v has to outlive it. A pointer taken from a temporary parse()
  // result is good only until the end of that full expression.
  const json::value* cur = &v;
  for (const auto& part : core::split(path, '/')) {
    // Empty parts are skipped, so an empty path gives the root value and a leading or doubled
    // slash changes nothing.
    if (part.empty()) continue;
    if (const auto* o = cur->if_object()) {
      cur = o->if_contains(part);
    } else if (const auto* a = cur->if_array()) {
      // An array step has to be a number: std::stoul throws std::invalid_argument for a name,
      // while an index past the end gives nullptr.
      const std::size_t i = std::stoul(part);
      cur = i < a->size() ? &(*a)[i] : nullptr;
    } else {
      cur = nullptr;
    }
    // Only a missing step gives nullptr. A member that is present but null gives a pointer to a
    // JSON null, and the cursor tests rely on that difference.
    if (!cur) return nullptr;
  }
  return cur;
}

// Absent and non-string values both read as "<missing>", which keeps them apart from a real empty
// string. A check for service "" therefore fails when there is no journal entry at all.
std::string text(const json::value& v, std::string_view path) {
  const auto* x = at(v, path);
  return x && x->is_string() ? std::string(x->get_string()) : std::string("<missing>");
}

// Gives -1 for anything that is not an integer, including a double such as 5.0, so -1 cannot be
// told from "absent". Boost.JSON uses uint64 only for values above the int64 range, and those turn
// negative in the cast.
std::int64_t number(const json::value& v, std::string_view path) {
  const auto* x = at(v, path);
  return x && x->is_int64() ? x->get_int64() : x && x->is_uint64() ? static_cast<std::int64_t>(x->get_uint64()) : -1;
}

// One simulator process serves every test of this suite, since starting one for each test is not
// needed when SetUp() resets it. Tests may therefore leave scenarios, journal entries or a moved
// clock behind, but must not stop the process.
class SimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // VerboseLogNamesRequestsButNeverQueries reads request lines from this process's output, so
    // --verbose has to stay. kExtraKey is registered here for the "extra --key" row of the key
    // test.
    sim_ = new SimProcess({"--verbose", "--key", std::string(kExtraKey), "--journal-limit", "1000"});
  }

  static void TearDownTestSuite() {
    // The process is stopped before its output is read, because the farewell line is written on
    // the way out. These are EXPECT checks, not ASSERT, so a failure still reaches the delete
    // below.
    EXPECT_EQ(sim_->stop(), 0);
    const std::string out = sim_->output();
    EXPECT_NE(out.find("velloranapi-sim stopped"), std::string::npos) << out;
    for (auto key : kAllKeys) EXPECT_EQ(out.find(key), std::string::npos) << "a key reached the output";
    delete sim_;
    sim_ = nullptr;
  }

  void SetUp() override {
    // A fatal failure in SetUp() makes googletest skip the test body, so no test runs against a
    // simulator that did not start or did not reset.
    ASSERT_TRUE(sim_->ok()) << sim_->output();
    ASSERT_EQ(control("POST", "/_sim/reset").status, 200);
  }

  // Searching after each test reports a leaked key next to the test that ran last. The search in
  // TearDownTestSuite() adds what is written during shutdown.
  void TearDown() override {
    const std::string out = sim_->output();
    for (auto key : kAllKeys) EXPECT_EQ(out.find(key), std::string::npos) << "a key reached the output";
  }

  // Sends the body as it stands: {K} is not expanded here. The journal counts in the tests below
  // also require that control requests are not themselves recorded.
  static HttpResponse control(const std::string& method, const std::string& path,
                              const std::string& body = "") {
    return http(method, sim_->url("", path), {}, body);
  }

  // Expands {K} in the path and query but not in the headers, so a caller that sends a key in a
  // header has to pass it through withKey() first.
  static HttpResponse get(std::string_view label, std::string_view pathQuery,
                          const std::vector<std::string>& headers = {}) {
    return http("GET", sim_->url(label, withKey(pathQuery)), headers);
  }

  // Expands {K} only in the body. A marker in the path or in a header would be sent literally.
  static HttpResponse post(std::string_view label, std::string_view path, std::string_view body,
                           const std::vector<std::string>& headers = {}) {
    return http("POST", sim_->url(label, path), headers, withKey(body));
  }

  // lastRequest(): the newest journal entry.
  static json::value lastRequest() {
    // The journal lists the oldest request first, hence back(). An empty or malformed journal
    // gives a JSON null, which text() turns into "<missing>". The entry is returned as a copy
    // because j ends with this function.
    const json::value j = parse(control("GET", "/_sim/requests"));
    const auto* list = at(j, "requests");
    if (!list || !list->is_array() || list->get_array().empty()) return json::value();
    return list->get_array().back();
  }

  // Owned by the suite: created in SetUpTestSuite(), deleted in TearDownTestSuite(), and shared by
  // the tests in between.
  static SimProcess* sim_;
};

SimProcess* SimTest::sim_ = nullptr;

struct Exchange {
  const char* name;
  const char* method;
  const char* label;  // "" sends Host 127.0.0.1:PORT
  // {K} is expanded here and in the header as well as in the body.
  const char* pathQuery;
  const char* body;   // {K} becomes the test key
  // One complete header line, or "" to send none.
  const char* header;
  long wantStatus;
  // An empty string means the request is recorded but matched no service.
  const char* wantService;  // as recorded in the journal
};

// The label decides where services share a path: /api/v1 is reverse IP under one label and reverse
// MX under another. A path that belongs to one service works under an unknown label or none. The
// two reverse-whois rows have the same label, path and method, so only the search member in the
// body separates them.
TEST_F(SimTest, RoutesByHostLabelThenByPathAndMethod) {
  const Exchange cases[] = {
      {"label picks reverse IP", "GET", "reverse-ip", "/api/v1?ip=8.8.8.8&apiKey={K}", "", "", 200, "reverse_ip"},
      {"label picks reverse MX", "GET", "reverse-mx", "/api/v1?mx=mx.example.com&apiKey={K}", "", "", 200, "reverse_mx"},
      {"unique path without a label", "POST", "", "/whoisserver/WhoisService", R"({"domainName":"example.com"})",
       "Authorization: Bearer {K}", 200, "whois"},
      {"unknown label, unique path", "GET", "sim", "/user-service/account-balance?apiKey={K}", "", "", 200,
       "account_balance"},
      {"unique sub-path of a shared label", "GET", "typosquatting", "/api/v1/checkDomainEnriched?domainName=x.com&apiKey={K}",
       "", "", 200, "typosquatting_enriched"},
      {"advanced search told apart by body", "POST", "reverse-whois", "/api/v2",
       R"({"apiKey":"{K}","advancedSearchTerms":[{"field":"DomainName","term":"acme"}],"mode":"preview"})", "", 200,
       "reverse_whois_advanced"},
      {"basic search", "POST", "reverse-whois", "/api/v2",
       R"({"apiKey":"{K}","basicSearchTerms":{"include":["acme"]},"mode":"preview"})", "", 200, "reverse_whois"},
      {"shared path without a label", "GET", "", "/api/v1?ip=8.8.8.8&apiKey={K}", "", "", 404, ""},
      {"method not served", "POST", "reverse-ip", "/api/v1", "{}", "", 405, ""},
      {"unknown path", "GET", "www", "/nowhere?apiKey={K}", "", "", 404, ""},
  };
  for (const Exchange& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers;
    if (*c.header) headers.push_back(withKey(c.header));
    // Calls http() directly because the method varies by row and both the path and the body may
    // carry a key, while get() and post() each expand only one of them.
    const HttpResponse r = http(c.method, sim_->url(c.label, withKey(c.pathQuery)), headers, withKey(c.body));
    EXPECT_EQ(r.status, c.wantStatus) << r.body;
    // The 404 and 405 rows expect "", not "<missing>", so a refused request must still reach the
    // journal.
    EXPECT_EQ(text(lastRequest(), "service"), c.wantService);
    // HTTP requires a 405 answer to list the permitted methods in Allow.
    if (c.wantStatus == 405) {
      EXPECT_EQ(r.header("Allow"), "GET");
    }
    // The row is picked by its name, so a new name has to be given in both places for this check
    // to keep running.
    if (std::string_view(c.name) == "shared path without a label") {
      EXPECT_NE(r.body.find("host label"), std::string::npos) << r.body;
    }
  }
}

struct KeyCase {
  const char* name;
  const char* method;
  const char* label;
  const char* pathQuery;
  const char* body;
  const char* header;
  long wantStatus;
  // For a refusal, a path for at(). The services wrap their errors differently, so it also fixes
  // the shape of the error answer.
  const char* messagePath;  // where the error message sits, "" for success
};

// A key missing from the place a service reads gives 401, even if it is present somewhere else; an
// unknown key gives 403, and a repeated one 400. An account without credits also gets 403 from
// ordinary services, yet its balance can still be read.
TEST_F(SimTest, ChecksTheKeyWhereEachServiceExpectsIt) {
  const KeyCase cases[] = {
      {"query key", "GET", "domain-info", "/api/v1?domainName=a.com&apiKey={K}", "", "", 200, ""},
      {"extra --key", "GET", "domain-info", "/api/v1?domainName=a.com&apiKey=extra-key-7b3e2d91", "", "", 200, ""},
      {"query key missing", "GET", "domain-info", "/api/v1?domainName=a.com", "", "", 401, "messages"},
      {"query key unknown", "GET", "domain-info", "/api/v1?domainName=a.com&apiKey=unknown-key-31b7c0", "", "", 403,
       "messages"},
      {"query key given twice", "GET", "domain-info", "/api/v1?domainName=a.com&apiKey={K}&apiKey={K}", "", "", 400,
       "messages"},
      {"query key only in a header", "GET", "domain-info", "/api/v1?domainName=a.com", "", "Authorization: Bearer {K}",
       401, "messages"},
      {"bearer key", "POST", "www", "/whoisserver/WhoisService", R"({"domainName":"a.com"})",
       "Authorization: Bearer {K}", 200, ""},
      {"bearer key unknown", "POST", "www", "/whoisserver/WhoisService", R"({"domainName":"a.com"})",
       "Authorization: Bearer unknown-key-31b7c0", 403, "ErrorMessage/msg"},
      {"bearer key only in the body", "POST", "www", "/whoisserver/WhoisService",
       R"({"domainName":"a.com","apiKey":"{K}"})", "", 401, "ErrorMessage/msg"},
      {"body key", "POST", "whois-history", "/api/v1", R"({"domainName":"a.com","apiKey":"{K}"})", "", 200, ""},
      {"body key unknown", "POST", "whois-history", "/api/v1", R"({"domainName":"a.com","apiKey":"unknown-key-31b7c0"})",
       "", 403, "messages"},
      {"body key only in the query", "POST", "whois-history", "/api/v1?apiKey={K}", R"({"domainName":"a.com"})", "",
       401, "messages"},
      {"e-mail service wording", "GET", "emailverification", "/api/v3?emailAddress=a@b.com&apiKey=unknown-key-31b7c0",
       "", "", 403, "error"},
      {"bulk e-mail wording", "POST", "emailverification", "/api/bevService/request",
       R"({"emails":["a@b.com"],"apiKey":"unknown-key-31b7c0"})", "", 403, "error/message"},
      {"account without credits", "GET", "domain-info", "/api/v1?domainName=a.com&apiKey=sim-empty-test-8c1f", "", "",
       403, "messages"},
      {"its balance still answers", "GET", "user", "/user-service/account-balance?apiKey=sim-empty-test-8c1f", "", "",
       200, ""},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers;
    if (*c.header) headers.push_back(withKey(c.header));
    const HttpResponse r = http(c.method, sim_->url(c.label, withKey(c.pathQuery)), headers, withKey(c.body));
    EXPECT_EQ(r.status, c.wantStatus) << r.body;
    const json::value j = parse(r);
    // An empty messagePath marks a row that should succeed, where any JSON object will do.
    if (*c.messagePath) {
      const std::string message = text(j, c.messagePath);
      // The 400 for a doubled key is not an access refusal and may be worded differently; 401 and
      // 403 answers have to begin with this phrase.
      EXPECT_TRUE(core::startsWith(message, "Access restricted") || r.status == 400) << r.body;
      // Looks for the start of the key instead of the whole of it, so an echo that is cut short is
      // caught too.
      EXPECT_EQ(r.body.find("unknown-key"), std::string::npos) << "the key is echoed";
    } else {
      EXPECT_TRUE(j.is_object()) << r.body;
    }
  }
}

TEST_F(SimTest, AnswersAreDeterministicAndShapedOnRequest) {
  // The same request gives the same answer.
  const auto a = get("www", "/whoisserver/DNSService?domainName=example.com&type=_all&apiKey={K}");
  const auto b = get("www", "/whoisserver/DNSService?domainName=example.com&type=_all&apiKey={K}");
  ASSERT_EQ(a.status, 200);
  // Compares the bodies byte for byte, so a changing timestamp, random value or member order in
  // the answer would fail here.
  EXPECT_EQ(a.body, b.body);
  EXPECT_EQ(text(parse(a), "DNSData/dnsTypes"), "A,AAAA,MX,NS,SOA,TXT");

  // A history of exactly 250 records, oldest first; the preview is the count alone.
  const auto preview = post("whois-history", "/api/v1",
                            R"({"domainName":"records-250.example.com","mode":"preview","apiKey":"{K}"})");
  // The whole body is compared, so a preview may hold no member besides the count.
  EXPECT_EQ(preview.body, R"({"recordsCount":250})");
  const auto purchase = post("whois-history", "/api/v1",
                             R"({"domainName":"records-250.example.com","mode":"purchase","apiKey":"{K}"})");
  const json::value history = parse(purchase);
  // Fatal on a mismatch, since the checks below read records 0 and 249, the first and last of 250.
  ASSERT_EQ(at(history, "records")->get_array().size(), 250u);
  // ISO 8601 times in one common form sort as text in the order of time, so comparing the strings
  // is enough.
  EXPECT_LT(text(history, "records/0/createdDateISO8601"), text(history, "records/249/createdDateISO8601"));
  EXPECT_EQ(text(history, "records/0/registrantContact/rawText").empty(), false);

  // A low-credit account.
  const json::value balance = parse(get("user", "/user-service/account-balance?apiKey=sim-low-test-5d2a"));
  ASSERT_EQ(at(balance, "data")->get_array().size(), 13u);
  // A product without an integer "credits" reads as -1 and fails here too.
  for (const auto& p : at(balance, "data")->get_array()) EXPECT_EQ(number(p, "credits"), 42);
  EXPECT_EQ(text(balance, "data/0/product/name"), "Domain Insight Bundle");

  // 301 reverse-IP rows by scenario: a full page of 300 sorted names, then one more.
  ASSERT_EQ(control("POST", "/_sim/scenarios", R"({"service":"reverse_ip","records":301,"times":2})").status, 200);
  // The scenario above is set for two answers and each page uses one. With "times" at 1, the
  // second page would no longer come from the 301-row list.
  const json::value page1 = parse(get("reverse-ip", "/api/v1?ip=8.8.8.8&apiKey={K}"));
  const auto& rows = at(page1, "result")->get_array();
  ASSERT_EQ(rows.size(), 300u);
  // Strictly less, so this also proves that no name appears twice on the page.
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_LT(text(rows[i - 1], "name"), text(rows[i], "name"));
  // The last name of the first page is passed as "from" and must itself be left out: 301 - 300 = 1
  // row remains, whereas an inclusive start would give 2.
  const json::value page2 = parse(get("reverse-ip", "/api/v1?ip=8.8.8.8&from=" + text(rows[299], "name") + "&apiKey={K}"));
  EXPECT_EQ(number(page2, "size"), 1);
}

// Follows nextPageSearchAfter from batch to batch as a client would. The domain name sets the
// sizes: records-1200 with batch-500 gives 500, 500 and 200.
TEST_F(SimTest, CursorPagedAnswersWalkEveryBatch) {
  struct Case {
    const char* name;
    const char* domain;
    // One entry for each request the walk should make. An empty result still takes one request, so
    // it is {0} and not an empty list.
    std::vector<std::int64_t> wantCounts;
  };
  const Case cases[] = {
      {"three batches", "records-1200.batch-500.example.com", {500, 500, 200}},
      {"one batch", "records-40.example.com", {40}},
      {"empty", "records-0.example.com", {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int64_t> counts;
    // A set, so a domain repeated in two batches is counted once and the total below comes out
    // short.
    std::set<std::string> names;
    std::string cursor;
    // The limit of 10 keeps a cursor that never ends from hanging the test. It also covers an
    // absent cursor, which text() turns into the non-empty "<missing>"; the surplus counts then
    // fail the comparison.
    for (int guard = 0; guard < 10; ++guard) {
      const json::value j = parse(get("subdomains", std::string("/api/v2?domainName=") + c.domain +
                                                        (cursor.empty() ? "" : "&searchAfter=" + cursor) + "&apiKey={K}"));
      counts.push_back(number(j, "result/count"));
      for (const auto& r : at(j, "result/records")->get_array()) names.insert(text(r, "domain"));
      // The last batch carries an empty string as its cursor, and that ends the walk.
      cursor = text(j, "result/nextPageSearchAfter");
      if (cursor.empty()) break;
    }
    EXPECT_EQ(counts, c.wantCounts);
    // Compares the number of distinct names with the sum of the batch sizes, 500 + 500 + 200 =
    // 1200 in the first case. A gap or an overlap between batches shows up here even when each
    // count is right.
    EXPECT_EQ(static_cast<std::int64_t>(names.size()), c.wantCounts.empty() ? 0 : [&] {
      std::int64_t n = 0;
      for (auto x : c.wantCounts) n += x;
      return n;
    }());
  }

  // Bent cursors: repeated, null, absent; a foreign cursor is refused.
  const json::value first = parse(get("subdomains", "/api/v2?domainName=cursor-repeat.example.com&apiKey={K}"));
  const std::string cur = text(first, "result/nextPageSearchAfter");
  ASSERT_FALSE(cur.empty());
  const json::value again =
      parse(get("subdomains", "/api/v2?domainName=cursor-repeat.example.com&searchAfter=" + cur + "&apiKey={K}"));
  // The answer hands back the very cursor it was sent. A client that simply follows cursors would
  // ask for this page for ever, which is the behaviour the magic word exists to produce.
  EXPECT_EQ(text(again, "result/nextPageSearchAfter"), cur);
  // The member is present and holds null, so at() gives a usable pointer. The temporary document
  // lives until the end of this statement, long enough for is_null().
  EXPECT_TRUE(at(parse(get("subdomains", "/api/v2?domainName=cursor-null.example.com&apiKey={K}")),
                 "result/nextPageSearchAfter")->is_null());
  // Here the member is missing altogether, so at() itself gives nullptr.
  EXPECT_EQ(at(parse(get("subdomains", "/api/v2?domainName=cursor-absent.example.com&apiKey={K}")),
               "result/nextPageSearchAfter"),
            nullptr);
  // The cursor was issued for cursor-repeat.example.com, and using it with another domain has to
  // give 422.
  EXPECT_EQ(get("subdomains", "/api/v2?domainName=example.com&searchAfter=" + cur + "&apiKey={K}").status, 422);
}

struct FaultCase {
  const char* name;
  const char* domain;  // the input carrying the magic words
  // A truncated exchange still has status 200, because the status line arrives before the body
  // breaks off.
  long wantStatus;     // 0: no answer expected
  int wantCurl;        // CURLcode, 0 for a complete exchange
  // An empty string is found in any body, so it leaves the body unchecked.
  const char* wantBody;       // substring of the body
  const char* retryAfter;     // expected Retry-After, "" for none
};

// Magic words are parts of the domain name separated by dots, and they combine:
// ratelimit-minute.retry-after-7.example gives a 429 worded "per minute" with Retry-After: 7. The
// domain itself needs no scenario set up beforehand.
TEST_F(SimTest, PlaysFaultsNamedInTheInput) {
  const FaultCase cases[] = {
      {"401", "status-401.example", 401, 0, "Access restricted", ""},
      {"403", "status-403.example", 403, 0, "Access restricted", ""},
      {"422", "status-422.example", 422, 0, "Invalid parameters", ""},
      {"503", "status-503.example", 503, 0, "temporarily unavailable", ""},
      {"2xx other than 200", "status-201.example", 201, 0, R"("domainName":"status-201.example")", ""},
      {"per second", "ratelimit-second.example", 429, 0, "per second", ""},
      {"per minute with Retry-After", "ratelimit-minute.retry-after-7.example", 429, 0, "per minute", "7"},
      {"per hour", "ratelimit-hour.example", 429, 0, "per hour", ""},
      {"per day", "ratelimit-day.example", 429, 0, "Daily", ""},
      {"monthly", "ratelimit-month.example", 429, 0, "monthly subscription", ""},
      {"unrecognised wording", "ratelimit-unknown.example", 429, 0, "Slow down", ""},
      {"array", "json-array.example", 200, 0, R"(["sim","array"])", ""},
      {"string", "json-string.example", 200, 0, R"("sim string")", ""},
      {"number", "json-number.example", 200, 0, "42", ""},
      {"not JSON", "not-json.example", 200, 0, "<html>", ""},
      {"unreachable page", "unreachable.example", 409, 0, "Requested URL is unreachable", ""},
      {"delay", "delay-150.example", 200, 0, R"("domainName":"delay-150.example")", ""},
      {"truncated body", "truncated.example", 200, 18 /* CURLE_PARTIAL_FILE */, "", ""},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse r = get("domain-info", std::string("/api/v1?domainName=") + c.domain + "&apiKey={K}");
    EXPECT_EQ(r.curlCode, c.wantCurl);
    EXPECT_EQ(r.status, c.wantStatus);
    EXPECT_NE(r.body.find(c.wantBody), std::string::npos) << r.body.substr(0, 300);
    EXPECT_EQ(r.header("Retry-After"), c.retryAfter);
    // A request that gets a fault is still routed and recorded under its service.
    EXPECT_EQ(text(lastRequest(), "service"), "domain_info");
  }
  // Reads the entry left by the final row of the table, so "truncated body" has to stay last; new
  // rows go above it.
  EXPECT_EQ(text(lastRequest(), "fault"), "truncated");

  // A reset gives no answer at all.
  const HttpResponse reset = get("domain-info", "/api/v1?domainName=conn-reset.example&apiKey={K}");
  // libcurl reports either code, depending on whether it sees a receive error or a connection
  // closed with no data, so both are accepted.
  EXPECT_TRUE(reset.curlCode == 56 /* CURLE_RECV_ERROR */ || reset.curlCode == 52 /* CURLE_GOT_NOTHING */)
      << reset.curlCode;
  // The journal records 0 when no status was sent. A missing entry would read as -1 instead.
  EXPECT_EQ(number(lastRequest(), "status"), 0);

  // An oversized body is valid JSON of 32 MiB + 1 KiB.
  const HttpResponse big = get("domain-info", "/api/v1?domainName=oversize.example&apiKey={K}");
  EXPECT_EQ(big.status, 200);
  // 32 * 1024 * 1024 + 1024 = 33555456 bytes, counting the JSON around the padding as well as the
  // padding.
  EXPECT_EQ(big.body.size(), 32u * 1024 * 1024 + 1024);
  // Only the two ends are compared: the opening of the object and string here, and their closing
  // below.
  EXPECT_TRUE(core::startsWith(big.body, R"({"padding":"xxx)"));
  EXPECT_TRUE(core::endsWith(big.body, R"(xxx"})"));

  // flaky-2: two failures, then the answer.
  std::vector<long> statuses;
  // The failures are counted over successive requests for the same domain, so the three have to go
  // out in order. With no other fault named, a failure is a 503.
  for (int i = 0; i < 3; ++i) statuses.push_back(get("domain-info", "/api/v1?domainName=flaky-2.example&apiKey={K}").status);
  EXPECT_EQ(statuses, (std::vector<long>{503, 503, 200}));
  // flaky-1 with a reset: the first request is cut off, the next one answers.
  EXPECT_NE(get("domain-info", "/api/v1?domainName=flaky-1.conn-reset.example&apiKey={K}").curlCode, 0);
  // The same request as on the line before, and it succeeds only because that one has used up the
  // single failure. The two lines cannot be swapped.
  EXPECT_EQ(get("domain-info", "/api/v1?domainName=flaky-1.conn-reset.example&apiKey={K}").status, 200);
}

// HTTP allows three date forms: the current fixed-length one, the older RFC 850 form with a full
// weekday and two-digit year, and the one C's asctime() writes. A recipient has to accept all
// three, so the simulator can send each.
TEST_F(SimTest, RetryAfterComesInEachHttpDateForm) {
  const struct {
    const char* word;
    const char* format;  // strptime form
  } cases[] = {
      {"retry-date-120", "%a, %d %b %Y %H:%M:%S GMT"},
      {"retry-rfc850-120", "%A, %d-%b-%y %H:%M:%S GMT"},
      {"retry-asctime-120", "%a %b %e %H:%M:%S %Y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    const HttpResponse r = get("domain-info", std::string("/api/v1?domainName=ratelimit-minute.") + c.word + ".example&apiKey={K}");
    EXPECT_EQ(r.status, 429);
    const std::string value = r.header("Retry-After");
    // Zeroed first, because strptime fills in only the fields its format names.
    std::tm tm{};
    const char* end = strptime(value.c_str(), c.format, &tm);
    // strptime gives a null pointer when the text does not fit, so this has to stop the test
    // before end is read below.
    ASSERT_NE(end, nullptr) << value;
    // strptime stops at the end of its format and ignores what follows, so this shows that nothing
    // trails the date.
    EXPECT_EQ(*end, '\0') << value;
    // timegm reads the fields as UTC, which HTTP dates use; mktime would apply the local time
    // zone. With 120 seconds asked for, a slow run still leaves the date in the future.
    EXPECT_GT(timegm(&tm), std::time(nullptr)) << "the date is in the future: " << value;
  }
}

TEST_F(SimTest, PlaysScenariosFromTheControlEndpoint) {
  // 503, then a non-object answer, then the normal one.
  ASSERT_EQ(control("POST", "/_sim/scenarios",
                    R"([{"service":"whois","status":503},{"service":"whois","json":[1,2]}])").status, 200);
  // Listing the scenarios must not use them up: the loop below still expects both to be played.
  const json::value pending = parse(control("GET", "/_sim/scenarios"));
  EXPECT_EQ(at(pending, "scenarios")->get_array().size(), 2u);
  std::vector<std::string> bodies;
  for (int i = 0; i < 3; ++i) {
    // post() does not expand headers, so the key is put in here.
    const auto r = post("www", "/whoisserver/WhoisService", R"({"domainName":"a.com"})", {withKey("Authorization: Bearer {K}")});
    // Keeps the status and at most 16 characters of the body, exactly the length of
    // {"WhoisRecord":{ and more than the whole of [1,2].
    bodies.push_back(std::to_string(r.status) + " " + r.body.substr(0, 16));
  }
  EXPECT_EQ(bodies[0].substr(0, 4), "503 ");
  EXPECT_EQ(bodies[1], "200 [1,2]");
  EXPECT_EQ(bodies[2], R"(200 {"WhoisRecord":{)");

  // Only the requests that carry the match text.
  ASSERT_EQ(control("POST", "/_sim/scenarios",
                    R"({"service":"dns_lookup","match":"b.example","quota":"month","retryAfterDateIn":60,"retryAfterDateForm":"asctime"})")
                .status,
            200);
  // This request lacks the match text, so it gets its normal answer and leaves the scenario
  // waiting for the next one.
  EXPECT_EQ(get("www", "/whoisserver/DNSService?domainName=a.example&type=A&apiKey={K}").status, 200);
  const auto limited = get("www", "/whoisserver/DNSService?domainName=b.example&type=A&apiKey={K}");
  EXPECT_EQ(limited.status, 429);
  EXPECT_NE(text(parse(limited), "ErrorMessage/msg").find("monthly"), std::string::npos) << limited.body;
  // A clock time contains colons and a plain number of seconds does not, so a colon shows that the
  // date form was sent.
  EXPECT_NE(limited.header("Retry-After").find(':'), std::string::npos) << limited.header("Retry-After");

  // Bad scenarios are refused with the member named.
  const struct {
    const char* body;
    const char* want;
  } bad[] = {
      {R"({"service":"nope","status":503})", R"(unknown service \"nope\")"},
      {R"({"status":503,"times":0})", R"(scenario member \"times\" must be an integer from 1 to 1000000)"},
      {R"({"status":"503"})", R"(scenario member \"status\" must be an integer from 100 to 599)"},
      {R"({"bogus":1})", R"(unknown scenario member \"bogus\")"},
      {R"({"service":"whois"})", "the scenario changes nothing"},
      {R"(not json)", "not valid JSON"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.body);
    const auto r = control("POST", "/_sim/scenarios", c.body);
    EXPECT_EQ(r.status, 400);
    // The raw body is searched, not the parsed message. That is why the wanted texts in the table
    // hold a backslash before each quote.
    EXPECT_NE(r.body.find(c.want), std::string::npos) << r.body;
  }
  ASSERT_EQ(control("POST", "/_sim/scenarios", R"({"delayMs":10,"times":5})").status, 200);
  // Counts scenarios, not remaining uses, so one with "times" 5 is reported as 1. The figure also
  // shows that the earlier scenarios were used up and that none of the refused ones was stored.
  EXPECT_EQ(control("DELETE", "/_sim/scenarios").body, R"({"cleared":1})");
}

TEST_F(SimTest, ScreenshotsComeInEveryForm) {
  struct Case {
    const char* name;
    const char* query;
    const char* wantType;
    // Held as a C string, so the expected bytes cannot include a zero byte.
    const char* wantStart;  // of the decoded image, or of the body when not base64
    bool base64;
  };
  const Case cases[] = {
      {"png as base64", "type=png&imageOutputFormat=base64", "text/plain", "\x89PNG\r\n\x1a\n", true},
      {"jpg as base64", "type=jpg&imageOutputFormat=base64", "text/plain", "\xff\xd8\xff", true},
      {"pdf as base64", "type=pdf&imageOutputFormat=base64", "text/plain", "%PDF-1.4", true},
      {"raw bytes", "type=png", "image/png", "\x89PNG\r\n\x1a\n", false},
      {"data URI", "imageOutputFormat=base64&x=screenshot-datauri", "text/plain", "data:image/png;base64,iVBOR", false},
      {"PNG bytes where base64 was asked", "imageOutputFormat=base64&x=screenshot-binary", "image/png", "\x89PNG", false},
      {"not base64", "imageOutputFormat=base64&x=screenshot-invalid", "text/plain", "this is not base64", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The extra parameter x does nothing for the service; it only carries a magic word into a
    // request whose URL should stay ordinary.
    const auto r = get("website-screenshot", std::string("/api/v1?url=https%3A%2F%2Fexample.com%2F&") + c.query + "&apiKey={K}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), c.wantType);
    std::string data = r.body;
    // Only rows marked base64 are decoded. The data URI row is compared as sent: its body starts
    // with a "data:" prefix, and iVBOR is how the PNG signature begins in base64.
    if (c.base64) {
      auto decoded = core::base64Decode(r.body);
      ASSERT_TRUE(decoded.ok()) << r.body.substr(0, 80);
      data = *decoded;
    }
    EXPECT_TRUE(core::startsWith(data, c.wantStart)) << data.substr(0, 40);
  }

  // In MIME's lines: 76 characters, each ended by CR LF.
  const auto wrapped =
      get("website-screenshot", "/api/v1?url=https%3A%2F%2Fexample.com%2F&imageOutputFormat=base64&x=screenshot-wrapped&apiKey={K}");
  EXPECT_EQ(wrapped.header("Content-Type"), "text/plain");
  // Makes sure there is a full first line with its line end and some text after it, so the
  // substr() below stays in range.
  ASSERT_GT(wrapped.body.size(), 80u);
  // Counting from 0, positions 0 to 75 are the first line and positions 76 and 77 its CR LF.
  EXPECT_EQ(wrapped.body.substr(76, 2), "\r\n");
  EXPECT_TRUE(core::endsWith(wrapped.body, "\r\n"));
  std::string joined = wrapped.body;
  // Takes out the line ends so that the decoder gets one unbroken run of base64.
  std::erase_if(joined, [](char ch) { return ch == '\r' || ch == '\n'; });
  auto decoded = core::base64Decode(joined);
  ASSERT_TRUE(decoded.ok());
  EXPECT_TRUE(core::startsWith(*decoded, "\x89PNG\r\n\x1a\n"));
}

// Sends three requests, to a GET service, a POST service and an unknown path, and then reads them
// back by position. Any further request placed before the journal is read would shift the count
// and the indexes.
TEST_F(SimTest, JournalRecordsExactlyWhatWasSent) {
  get("reverse-ip", "/api/v1?ip=8.8.8.8&apiKey={K}&outputFormat=json&x=a%20b+c", {"X-Trace: t1"});
  post("whois-history", "/api/v1", R"({"domainName":"a.com","apiKey":"{K}"})", {"Content-Type: application/json"});
  http("GET", sim_->url("", "/nowhere"));

  const json::value all = parse(control("GET", "/_sim/requests"));
  // Fatal on a mismatch, because entries 0, 1 and 2 are read directly below.
  ASSERT_EQ(number(all, "count"), 3);
  const json::value& get1 = at(all, "requests")->get_array()[0];
  EXPECT_EQ(text(get1, "method"), "GET");
  EXPECT_EQ(text(get1, "host"), "reverse-ip.sim.localhost:" + std::to_string(sim_->port()));
  EXPECT_EQ(text(get1, "path"), "/api/v1");
  // The query is kept as it was sent, with %20 and + still encoded.
  EXPECT_EQ(text(get1, "query"), withKey("ip=8.8.8.8&apiKey={K}&outputFormat=json&x=a%20b+c"));
  // The decoded view of the same query: a%20b+c becomes "a b c". Parameters are pairs in an array,
  // not members of an object, so their order is part of the comparison.
  EXPECT_EQ(json::serialize(*at(get1, "params")),
            withKey(R"([["ip","8.8.8.8"],["apiKey","{K}"],["outputFormat","json"],["x","a b c"]])"));
  bool traced = false;
  // Each header is a [name, value] pair, read with the paths "0" and "1". The list is searched
  // because the HTTP client adds headers of its own.
  for (const auto& h : at(get1, "headers")->get_array()) {
    if (text(h, "0") == "X-Trace" && text(h, "1") == "t1") traced = true;
  }
  EXPECT_TRUE(traced) << json::serialize(*at(get1, "headers"));
  EXPECT_EQ(text(get1, "service"), "reverse_ip");
  EXPECT_EQ(number(get1, "status"), 200);

  const json::value& post1 = at(all, "requests")->get_array()[1];
  EXPECT_EQ(text(post1, "body"), withKey(R"({"domainName":"a.com","apiKey":"{K}"})"));
  EXPECT_EQ(text(at(all, "requests")->get_array()[2], "service"), "");

  // Filters: by service, and after a sequence number.
  const json::value only = parse(control("GET", "/_sim/requests?service=whois_history"));
  EXPECT_EQ(number(only, "count"), 1);
  const json::value after = parse(control("GET", "/_sim/requests?since=" + std::to_string(number(get1, "seq"))));
  // "since" leaves out the entry with the given number: after the first of three entries, two
  // remain.
  EXPECT_EQ(number(after, "count"), 2);

  EXPECT_EQ(control("DELETE", "/_sim/requests").body, R"({"cleared":3})");
  EXPECT_EQ(number(parse(control("GET", "/_sim/requests")), "count"), 0);
}

// Jobs advance with the simulator's clock, which the test moves through /_sim/clock instead of
// waiting. The words job-seconds-60 and job-seconds-10 among the inputs set how long each job
// lasts.
TEST_F(SimTest, BulkJobsProgressWithTheClock) {
  const std::string recordsPath = "/BulkWhoisLookup/bulkServices/getRecords";
  const json::value created = parse(post(
      "www", "/BulkWhoisLookup/bulkServices/bulkWhois",
      R"({"domains":["a.com","B.org","bad domain","job-seconds-60.example"],"apiKey":"{K}"})"));
  const std::string id = text(created, "requestId");
  ASSERT_FALSE(id.empty());
  // The name with a blank is refused when the job is created, which leaves 3 of the 4 inputs in
  // the counts below.
  EXPECT_EQ(json::serialize(*at(created, "invalidDomains")), R"(["bad domain"])");
  // The key is a parameter so that another account can ask for the same job at the end. It is
  // written straight into the body, and post() then finds no marker to expand.
  auto records = [&](std::string_view key) {
    return post("www", recordsPath,
                R"({"requestId":")" + id + R"(","maxRecords":10,"startIndex":1,"apiKey":")" + std::string(key) + R"("})");
  };

  const json::value start = parse(records(kKey));
  EXPECT_EQ(number(start, "recordsLeft"), 3);
  EXPECT_EQ(number(start, "recordsProcessed"), 0);
  EXPECT_EQ(number(start, "totalRecords"), 3);
  EXPECT_TRUE(at(start, "whoisRecords")->get_array().empty());

  ASSERT_EQ(control("POST", "/_sim/clock", R"({"advanceSeconds":30})").status, 200);
  const json::value half = parse(records(kKey));
  // Half of the 60 seconds has passed: 3 records * 30 / 60 = 1.5, of which only 1 is complete. The
  // few moments the test itself takes do not change that result.
  EXPECT_EQ(number(half, "recordsProcessed"), 1);
  EXPECT_EQ(at(half, "whoisRecords")->get_array().size(), 1u);

  ASSERT_EQ(control("POST", "/_sim/clock", R"({"advanceSeconds":30})").status, 200);
  const json::value done = parse(records(kKey));
  EXPECT_EQ(number(done, "recordsLeft"), 0);
  // The order of the input is kept and B.org has become lower case.
  EXPECT_EQ(json::serialize(*at(done, "domainList")), R"(["a.com","b.org","job-seconds-60.example"])");
  EXPECT_EQ(text(done, "whoisRecords/1/domainName"), "b.org");
  EXPECT_EQ(number(done, "whoisRecords/1/whoisRecordStatus"), 0);
  EXPECT_EQ(text(done, "whoisRecords/1/whoisRecord/domainName"), "b.org");

  // Another account cannot read the job.
  EXPECT_EQ(records(kLowKey).status, 404);

  // An e-mail job: pending, then ready with completed and failed lists.
  const std::string bev = "/api/bevService/request";
  const json::value email = parse(post(
      "emailverification", bev,
      R"({"emails":["a@job-seconds-10.example","verify-failed@x.example","no-at-sign"],"format":"json","apiKey":"{K}"})"));
  const std::int64_t jobId = number(email, "response/id");
  // number() gives -1 for a missing id, so this stops the test before a bad id goes into the
  // requests below.
  ASSERT_GT(jobId, 0);
  const std::string ids = R"({"ids":[)" + std::to_string(jobId) + R"(],"apiKey":"{K}"})";
  EXPECT_EQ(number(parse(post("emailverification", bev + "/status", ids)), "response/0/ready"), 0);
  ASSERT_EQ(control("POST", "/_sim/clock", R"({"advanceSeconds":10})").status, 200);
  const json::value ready = parse(post("emailverification", bev + "/status", ids));
  EXPECT_EQ(number(ready, "response/0/ready"), 1);
  // All three addresses count as processed, including the failed one: the completed list below
  // holds two and the failed list one.
  EXPECT_EQ(number(ready, "response/0/processed_emails"), 3);
  const std::string one = R"({"id":)" + std::to_string(jobId) + R"(,"apiKey":"{K}"})";
  const json::value completed = parse(post("emailverification", bev + "/completed", one));
  EXPECT_EQ(text(completed, "response/0/result"), "ok");
  EXPECT_EQ(text(completed, "response/1/emailAddress"), "no-at-sign");
  // An address without an at sign is a completed check with the result "invalid". It does not
  // belong to the failed list.
  EXPECT_EQ(text(completed, "response/1/result"), "invalid");
  const json::value failed = parse(post("emailverification", bev + "/failed", one));
  EXPECT_EQ(text(failed, "response/0/emailAddress"), "verify-failed@x.example");
  // Unknown job numbers are left out of the status list.
  EXPECT_EQ(post("emailverification", bev + "/status", R"({"ids":[999999],"apiKey":"{K}"})").body, R"({"response":[]})");
}

struct ServiceCase {
  // Serves both as the trace label and as the service name expected in the journal.
  const char* service;
  const char* method;
  const char* label;
  const char* pathQuery;
  const char* body;
  // True sends the key in an Authorization header; the other rows carry {K} in the query or the
  // body.
  bool bearer;
  long wantStatus;
  const char* wantMember;  // a member of the answer
};

// Sends each service one ordinary request and checks the status, one telling member and the route
// taken. The bulk rows that ask for a job never created expect that service's own 404, and the
// journal check below shows that it came from the service and not from a failed route.
TEST_F(SimTest, EveryServiceAnswersAPlausibleRequest) {
  const ServiceCase cases[] = {
      {"whois", "POST", "www", "/whoisserver/WhoisService", R"({"domainName":"example.com","outputFormat":"json"})", true, 200, "WhoisRecord/registryData"},
      {"categorization", "POST", "website-categorization", "/api/v4/categorize?apiKey={K}", R"({"domain":"example.com"})", false, 200, "primary_category"},
      {"email_verification", "GET", "emailverification", "/api/v3?emailAddress=a%40example.com&apiKey={K}", "", false, 200, "smtpCheck"},
      {"reverse_whois", "POST", "reverse-whois", "/api/v2", R"({"basicSearchTerms":{"include":["acme"]},"mode":"purchase","apiKey":"{K}"})", false, 200, "domainsList"},
      {"reverse_whois_advanced", "POST", "reverse-whois", "/api/v2", R"({"advancedSearchTerms":[{"field":"DomainName","term":"acme"}],"mode":"preview","apiKey":"{K}"})", false, 200, "domainsCount"},
      {"whois_history", "POST", "whois-history", "/api/v1", R"({"domainName":"example.com","mode":"purchase","apiKey":"{K}"})", false, 200, "records"},
      {"subdomains", "GET", "subdomains", "/api/v2?domainName=example.com&apiKey={K}", "", false, 200, "result/records"},
      {"domain_subdomain_discovery", "POST", "domains-subdomains-discovery", "/api/v2", R"({"domains":{"include":["*acme*"]},"subdomains":{},"apiKey":"{K}"})", false, 200, "domainsList"},
      {"dns_lookup", "GET", "www", "/whoisserver/DNSService?domainName=example.com&type=mx,%20txt&apiKey={K}", "", false, 200, "DNSData/dnsRecords"},
      {"dns_history", "POST", "dns-history", "/api/v1", R"({"recordType":"a","searchType":"forward","domainName":"example.com","limit":5,"apiKey":"{K}"})", false, 200, "result"},
      {"reverse_ip", "GET", "reverse-ip", "/api/v1?ip=8.8.8.8&apiKey={K}", "", false, 200, "result"},
      {"reverse_mx", "GET", "reverse-mx", "/api/v1?mx=mx.example.com&apiKey={K}", "", false, 200, "result"},
      {"reverse_ns", "GET", "reverse-ns", "/api/v1?ns=ns1.example.com&includeAdditionalChecks=1&apiKey={K}", "", false, 200, "result/0/wildcard"},
      {"reverse_dns", "POST", "reverse-dns", "/api/v1", R"({"recordType":"txt","terms":[{"field":"value","term":"*acme*"}],"apiKey":"{K}"})", false, 200, "result"},
      {"ipgeolocation", "GET", "ip-geolocation", "/api/v1?ipAddress=8.8.8.8&reverseIp=1&apiKey={K}", "", false, 200, "domains"},
      {"ip_netblocks", "GET", "ip-netblocks", "/api/v2?org=Acme&limit=5&apiKey={K}", "", false, 200, "result/inetnums"},
      {"threat_intelligence", "GET", "threat-intelligence", "/api/v1?ioc=malware.example.com&apiKey={K}", "", false, 200, "results/0/threatType"},
      {"ssl_certificates", "GET", "ssl-certificates", "/api/v1?domainName=example.com&withChain=1&apiKey={K}", "", false, 200, "certificates/2"},
      {"domain_info", "GET", "domain-info", "/api/v1?domainName=example.com&apiKey={K}", "", false, 200, "registrant"},
      {"typosquatting_check", "GET", "typosquatting", "/api/v1/checkDomain?domainName=typo.example.com&apiKey={K}", "", false, 200, "result/0/groupId"},
      {"typosquatting_enriched", "GET", "typosquatting", "/api/v1/checkDomainEnriched?domainName=typo.example.com&apiKey={K}", "", false, 200, "result/0/domains"},
      {"bulk_whois_create", "POST", "www", "/BulkWhoisLookup/bulkServices/bulkWhois", R"({"domains":["a.com"],"apiKey":"{K}"})", false, 200, "requestId"},
      {"bulk_whois_records", "POST", "www", "/BulkWhoisLookup/bulkServices/getRecords", R"({"requestId":"none","maxRecords":1,"apiKey":"{K}"})", false, 404, "ErrorMessage/msg"},
      {"bulk_email_verification_create", "POST", "emailverification", "/api/bevService/request", R"({"emails":["a@b.com"],"format":"json","apiKey":"{K}"})", false, 200, "response/id"},
      {"bulk_email_verification_status", "POST", "emailverification", "/api/bevService/request/status", R"({"ids":[1],"apiKey":"{K}"})", false, 200, "response"},
      {"bulk_email_verification_completed", "POST", "emailverification", "/api/bevService/request/completed", R"({"id":1,"apiKey":"{K}"})", false, 404, "error/message"},
      {"bulk_email_verification_failed", "POST", "emailverification", "/api/bevService/request/failed", R"({"id":1,"apiKey":"{K}"})", false, 404, "error/message"},
      {"registrant_alert", "POST", "registrant-alert", "/api/v2", R"({"basicSearchTerms":{"include":["acme"]},"mode":"purchase","apiKey":"{K}"})", false, 200, "domainsList"},
      {"brand_alert", "POST", "brand-alert", "/api/v2", R"({"includeSearchTerms":["acme"],"mode":"Purchase","withTypos":true,"apiKey":"{K}"})", false, 200, "domainsList"},
      {"domain_reputation", "GET", "domain-reputation", "/api/v2?domainName=example.com&mode=FULL&apiKey={K}", "", false, 200, "reputationScore"},
      {"account_balance", "GET", "user", "/user-service/account-balance?apiKey={K}", "", false, 200, "data/0/product/name"},
      {"vpn_proxy_detection", "GET", "vpn-proxy-detection", "/api/v1?ipAddress=185.220.101.1&apiKey={K}", "", false, 200, "classification"},
      {"vpn_proxy_detection_batch", "POST", "vpn-proxy-detection", "/api/v1/ip/batch?apiKey={K}", R"({"ips":["8.8.8.8","10.0.0.1"]})", false, 200, "results/1/error/code"},
  };
  for (const ServiceCase& c : cases) {
    SCOPED_TRACE(c.service);
    std::vector<std::string> headers;
    if (c.bearer) headers.push_back(withKey("Authorization: Bearer {K}"));
    const auto r = http(c.method, sim_->url(c.label, withKey(c.pathQuery)), headers, withKey(c.body));
    EXPECT_EQ(r.status, c.wantStatus) << r.body.substr(0, 300);
    // Only presence is checked, so a member holding null or an empty list passes as well.
    EXPECT_NE(at(parse(r), c.wantMember), nullptr) << r.body.substr(0, 300);
    EXPECT_EQ(text(lastRequest(), "service"), c.service);
  }
}

// An unknown control path gives 404, a known one with the wrong method 405, and a value out of
// range 400.
TEST_F(SimTest, ControlEndpointRefusesWhatItDoesNotKnow) {
  EXPECT_EQ(control("GET", "/_sim/nothing").status, 404);
  EXPECT_EQ(control("GET", "/_sim/reset").status, 405);
  // The clock can only be moved forward.
  EXPECT_EQ(control("POST", "/_sim/clock", R"({"advanceSeconds":-1})").status, 400);
  EXPECT_EQ(text(parse(control("GET", "/_sim/health")), "status"), "ok");
}

TEST_F(SimTest, VerboseLogNamesRequestsButNeverQueries) {
  get("reverse-ip", "/api/v1?ip=8.8.8.8&apiKey={K}");
  const std::string out = sim_->output();
  // The log line runs from the host and path straight to the status and service, so a query
  // between them would break this match.
  EXPECT_NE(out.find("GET reverse-ip.sim.localhost:" + std::to_string(sim_->port()) + " /api/v1 -> 200 reverse_ip"),
            std::string::npos)
      << out;
  // Searches the whole output for the query as well; TearDown() does the same for the keys.
  EXPECT_EQ(out.find("ip=8.8.8.8"), std::string::npos);
}

// Uses TEST rather than the fixture, because each row needs a process of its own with its own
// arguments and the shared simulator plays no part.
TEST(SimCommandLine, RefusesBadSettingsClearly) {
  const struct {
    std::vector<std::string> args;
    int wantExit;
    const char* wantOutput;
  } cases[] = {
      {{"--bogus"}, 1, "Error: The following argument was not expected: --bogus"},
      {{"--port", "abc"}, 1, "Error: "},
      {{"--bind", "0.0.0.0"}, 1, "Error: listen address 0.0.0.0 is not a loopback address"},
      {{"--threads", "0"}, 1, "Error: "},
      {{"--key", "two words"}, 1, "an API key cannot hold blanks"},
      {{"--help"}, 0, "Magic words"},
      {{"--version"}, 0, "velloranapi-sim 1.16.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    SimProcess p(c.args);
    // No row gets as far as serving requests. That includes --help and --version, which print
    // their text and leave with exit code 0.
    EXPECT_FALSE(p.ok());
    // stop() gives the exit code and comes before output() is read, so that the process has
    // finished writing.
    EXPECT_EQ(p.stop(), c.wantExit);
    EXPECT_NE(p.output().find(c.wantOutput), std::string::npos) << p.output();
  }
}

// The first process has to stay alive while the second asks for its port, so both are held in the
// same scope.
TEST(SimCommandLine, ReportsAPortInUse) {
  SimProcess first({});
  ASSERT_TRUE(first.ok()) << first.output();
  SimProcess second({"--port", std::to_string(first.port())});
  EXPECT_FALSE(second.ok());
  EXPECT_EQ(second.stop(), 1);
  EXPECT_NE(second.output().find("Error: cannot listen on 127.0.0.1:" + std::to_string(first.port())),
            std::string::npos)
      << second.output();
  // The first simulator must come through the other's failed start and still stop normally.
  EXPECT_EQ(first.stop(), 0);
}

}  // namespace
}  // namespace velloran::sim::testing
