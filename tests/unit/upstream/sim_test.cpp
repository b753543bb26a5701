// The upstream client against the real stand-in, velloranapi-sim: every
// operation of WhoisClient, its fix-ups on real-shaped answers, and a few
// faults the stand-in plays.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "core/json_writer.hpp"
#include "support/sim_process.hpp"
#include "upstream/client.hpp"
#include "upstream/errors.hpp"

namespace velloran::upstream {
namespace {

namespace json = boost::json;
using sim::testing::SimProcess;

// Configured in the clients below and also searched for in logs and traces; a distinctive value
// keeps those searches from matching by chance.
constexpr std::string_view kSimKey = "sim-upstream-client-7c41";

// Depth-first search through nested objects and arrays; scalars end a branch with false. Names
// must match exactly, so looking for estimatedDomainAge does not find estimatedDomainAgeInDays.
// The checks for removed fields below depend on that.
bool hasKeyAnywhere(const json::value& v, std::string_view name) {
  if (const auto* o = v.if_object()) {
    for (const auto& m : *o) {
      if (m.key() == name || hasKeyAnywhere(m.value(), name)) return true;
    }
  } else if (const auto* a = v.if_array()) {
    for (const auto& e : *a) {
      if (hasKeyAnywhere(e, name)) return true;
    }
  }
  return false;
}

// Each test gets its own simulator process and client, because GoogleTest builds a new fixture per
// test. The request journal therefore holds nothing from other tests, and TearDown searches the
// output of both sides for the API key.
class SimTest : public ::testing::Test {
 protected:
  // Capturing starts before the process and the client exist, so their earliest messages are
  // covered. GoogleTest allows one stderr capture at a time; TearDown ends it, and runs even if an
  // ASSERT fails here.
  void SetUp() override {
    ::testing::internal::CaptureStderr();
    // Port 0 asks for any free port, so parallel runs do not collide; the number actually used is
    // read back through port().
    sim_ = std::make_unique<SimProcess>(std::vector<std::string>{"--port", "0"});
    ASSERT_TRUE(sim_->ok()) << sim_->output();
    // The port is part of the domain because services are reached on subdomains of it: with port
    // 4100, whois_history goes to whois-history.sim.localhost:4100.
    const std::string domain = "sim.localhost:" + std::to_string(sim_->port());
    ClientOptions options;
    // Must name the same domain as the base URL below. If they differed, the base would count as a
    // foreign host and every service would stay on that one host.
    options.apiDomain = domain;
    client_ = std::make_shared<Client>(
        ClientConfig{std::string(kSimKey), "http://" + domain, std::chrono::seconds(30), "test", 0, 0},
        "1.16.1", "", options);
  }
  void TearDown() override {
    // Ends the capture begun in SetUp; without this call the next test could not start its own.
    const std::string ours = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ours.find(kSimKey), std::string::npos) << ours;
    // The pointer is still null if constructing the process threw in SetUp.
    if (sim_) {
      // Stopping first means the output searched below includes what the process wrote while
      // shutting down.
      sim_->stop();
      const std::string theirs = sim_->output();
      EXPECT_EQ(theirs.find(kSimKey), std::string::npos) << theirs;
    }
  }

  // The services the stand-in routed, in the order it received them.
  std::vector<std::string> journalServices() {
    auto r = sim::testing::http("GET", sim_->url("", "/_sim/requests"));
    std::vector<std::string> out;
    json::error_code ec;
    auto doc = json::parse(r.body, ec);
    // An unreadable journal gives an empty list, which then fails the caller's comparison instead
    // of throwing from the lookups below.
    if (ec || !doc.is_object()) return out;
    for (const auto& e : doc.at("requests").as_array()) {
      out.emplace_back(e.at("service").as_string());
      // Any recorded status other than 200 fails the test, so this helper suits only tests in
      // which every request is meant to succeed.
      EXPECT_EQ(e.at("status").to_number<int>(), 200) << core::toJson(e);
    }
    return out;
  }

  core::Context bg = core::Context::background();
  std::unique_ptr<SimProcess> sim_;
  std::shared_ptr<Client> client_;
};

TEST_F(SimTest, EveryOperation) {
  // One row per call. The service is kept apart from the method name because one method can reach
  // several services: GetTyposquatting goes to typosquatting_check without a mode and to
  // typosquatting_enriched with mode "enriched".
  struct Case {
    const char* name;
    const char* service;  // as the stand-in routed it
    // The rows pass generic lambdas; their auto& ctx deduces to a const Context when called
    // through this signature.
    std::function<JsonResult(Client&, const core::Context&)> invoke;
    std::function<void(const json::object&)> check;
  };
  // Builds a check that a top-level member exists, whatever its value. The closure keeps only the
  // pointer, which is fine for the string literals passed here.
  auto has = [](const char* member) {
    return [member](const json::object& o) { EXPECT_TRUE(o.contains(member)) << core::toJson(json::value(o)); };
  };
  // Row order matters, as it becomes the expected order of the journal. The empty string given as
  // second argument leaves the key from the client's config in force; the fault test passes a
  // different key in that place.
  const Case cases[] = {
      {"GetAccountBalance", "account_balance", [](Client& c, auto& ctx) { return c.GetAccountBalance(ctx, ""); },
       has("data")},
      {"GetBrandAlert", "brand_alert",
       [](Client& c, auto& ctx) {
         return c.GetBrandAlert(ctx, "", {.IncludeSearchTerms = StringList{"acme"}, .Mode = "purchase"});
       },
       has("domainsCount")},
      {"GetDomainCategories", "categorization",
       [](Client& c, auto& ctx) { return c.GetDomainCategories(ctx, "", {.Domain = "example.com"}); },
       has("categories")},
      {"GetDNSHistory", "dns_history",
       [](Client& c, auto& ctx) {
         return c.GetDNSHistory(ctx, "", {.RecordType = "A", .SearchType = "forward",
                                          .DomainName = "example.com", .Limit = 5});
       },
       has("result")},
      {"GetDNSLookup", "dns_lookup",
       [](Client& c, auto& ctx) { return c.GetDNSLookup(ctx, "", {.DomainName = "example.com", .Type = "a, mx"}); },
       has("DNSData")},
      {"GetDomainInfo", "domain_info",
       [](Client& c, auto& ctx) { return c.GetDomainInfo(ctx, "", {.DomainName = "example.com"}); },
       [](const json::object& o) { EXPECT_FALSE(o.empty()); }},
      {"GetDomainReputation", "domain_reputation",
       [](Client& c, auto& ctx) { return c.GetDomainReputation(ctx, "", {.DomainName = "example.com", .Mode = "full"}); },
       has("reputationScore")},
      {"GetDomainSubdomainDiscovery", "domain_subdomain_discovery",
       [](Client& c, auto& ctx) {
         return c.GetDomainSubdomainDiscovery(ctx, "", {.Domains = DomainSubdomainFilter{.Include = {"acme*"}}});
       },
       has("domainsList")},
      {"GetEmailVerification", "email_verification",
       [](Client& c, auto& ctx) { return c.GetEmailVerification(ctx, "", {.EmailAddress = "jane@example.com"}); },
       [](const json::object& o) {
         EXPECT_TRUE(o.contains("isEmailAddressValidFormat")) << core::toJson(json::value(o));
         EXPECT_TRUE(o.contains("isEmailAddressDisposableEmailService"));
         // Searching at every depth means the descriptive fields must replace the raw name, not
         // merely appear beside it.
         EXPECT_FALSE(hasKeyAnywhere(o, "formatCheck"));
       }},
      {"GetIPGeolocationDetails", "ipgeolocation",
       [](Client& c, auto& ctx) { return c.GetIPGeolocationDetails(ctx, "", {.IPAddress = "8.8.8.8"}); },
       has("location")},
      {"GetIPNetblocksDetails", "ip_netblocks",
       [](Client& c, auto& ctx) { return c.GetIPNetblocksDetails(ctx, "", {.IPAddress = "8.8.8.8", .Limit = 5}); },
       has("result")},
      {"GetRegistrantAlert", "registrant_alert",
       [](Client& c, auto& ctx) {
         return c.GetRegistrantAlert(ctx, "", {.BasicSearchTerms = {.Include = {"acme"}}, .Mode = "purchase"});
       },
       has("domainsCount")},
      {"GetReverseDNSDetails", "reverse_dns",
       [](Client& c, auto& ctx) {
         return c.GetReverseDNSDetails(ctx, "", {.RecordType = "TXT",
                                                 .Terms = std::vector<GetReverseDNSDetailsTerms>{{"value", "spf"}},
                                                 .Limit = 5});
       },
       has("result")},
      {"GetReverseIPDetails", "reverse_ip",
       [](Client& c, auto& ctx) { return c.GetReverseIPDetails(ctx, "", {.IP = "8.8.8.8"}); }, has("result")},
      {"GetReverseMXDetails", "reverse_mx",
       [](Client& c, auto& ctx) { return c.GetReverseMXDetails(ctx, "", {.MX = "mx.example.com"}); }, has("result")},
      {"GetReverseNSDetails", "reverse_ns",
       [](Client& c, auto& ctx) { return c.GetReverseNSDetails(ctx, "", {.NSHostname = "ns1.example.com"}); },
       has("result")},
      {"GetReverseWhois", "reverse_whois",
       [](Client& c, auto& ctx) {
         return c.GetReverseWhois(ctx, "", {.BasicSearchTerms = {.Include = {"acme"}}, .Mode = "purchase"});
       },
       has("domainsList")},
      {"GetReverseWhoisAdvanced", "reverse_whois_advanced",
       [](Client& c, auto& ctx) {
         return c.GetReverseWhoisAdvanced(
             ctx, "", {.AdvancedSearchTerms = std::vector<AdvancedSearchTerm>{{.Field = "RegistrantContact.Organization",
                                                                              .Term = "acme"}},
                       .Mode = "purchase"});
       },
       has("domainsList")},
      {"GetSSLCertificates", "ssl_certificates",
       [](Client& c, auto& ctx) { return c.GetSSLCertificates(ctx, "", {.DomainName = "example.com", .WithChain = 1}); },
       has("certificates")},
      {"GetSubdomains", "subdomains",
       [](Client& c, auto& ctx) { return c.GetSubdomains(ctx, "", {.DomainName = "example.com"}); },
       [](const json::object& o) {
         EXPECT_TRUE(hasKeyAnywhere(o, "firstSeenUnixTimestamp")) << core::toJson(json::value(o));
         EXPECT_TRUE(hasKeyAnywhere(o, "lastSeenUnixTimestamp"));
         // The exact-name match matters here, since firstSeen is a prefix of the field required
         // two lines up.
         EXPECT_FALSE(hasKeyAnywhere(o, "firstSeen"));
         EXPECT_FALSE(hasKeyAnywhere(o, "lastSeen"));
       }},
      {"GetThreatIntelligenceDetails", "threat_intelligence",
       [](Client& c, auto& ctx) { return c.GetThreatIntelligenceDetails(ctx, "", {.IOC = "malware.example", .Size = 5}); },
       has("results")},
      {"GetTyposquatting check", "typosquatting_check",
       [](Client& c, auto& ctx) { return c.GetTyposquatting(ctx, "", {.DomainName = "example.com"}); }, has("result")},
      {"GetTyposquatting enriched", "typosquatting_enriched",
       [](Client& c, auto& ctx) { return c.GetTyposquatting(ctx, "", {.DomainName = "example.com", .Mode = "enriched"}); },
       has("result")},
      {"GetVPNProxyDetection", "vpn_proxy_detection",
       [](Client& c, auto& ctx) { return c.GetVPNProxyDetection(ctx, "", {.IPAddress = "185.220.101.1"}); },
       [](const json::object& o) { EXPECT_EQ(o.at("is_tor"), json::value(true)) << core::toJson(json::value(o)); }},
      {"GetVPNProxyDetectionBatch", "vpn_proxy_detection_batch",
       [](Client& c, auto& ctx) { return c.GetVPNProxyDetectionBatch(ctx, "", {.IPs = StringList{"8.8.8.8", "1.1.1.1"}}); },
       [](const json::object& o) { EXPECT_EQ(o.at("results").as_array().size(), 2u); }},
      {"GetWhoisDetails", "whois",
       [](Client& c, auto& ctx) { return c.GetWhoisDetails(ctx, "", {.DomainName = "example.com"}); },
       [](const json::object& o) {
         // The age must sit directly in WhoisRecord under the name that states its unit, and the
         // name without the unit must be gone everywhere.
         EXPECT_TRUE(o.at("WhoisRecord").as_object().contains("estimatedDomainAgeInDays"));
         EXPECT_FALSE(hasKeyAnywhere(o, "estimatedDomainAge"));
       }},
      {"GetWhoisHistory", "whois_history",
       [](Client& c, auto& ctx) { return c.GetWhoisHistory(ctx, "", {.DomainName = "example.com", .Mode = "purchase"}); },
       [](const json::object& o) {
         // With no records the absence checks below would pass without testing anything. A failure
         // here returns from this lambda only, and the remaining rows still run.
         ASSERT_FALSE(o.at("records").as_array().empty());
         for (const char* gone : {"rawText", "strippedText", "cleanText", "createdDateRaw", "updatedDateRaw",
                                  "expiresDateRaw"}) {
           EXPECT_FALSE(hasKeyAnywhere(o, gone)) << gone;
         }
         // The ISO date has to survive, which shows that the raw variants are removed by name and
         // the dates themselves are kept.
         EXPECT_TRUE(hasKeyAnywhere(o, "createdDateISO8601"));
       }},
  };
  // Collects the expected service for each request as it is made, for one comparison with the
  // journal at the end.
  std::vector<std::string> wantServices;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wantServices.emplace_back(c.service);
    auto r = c.invoke(*client_, bg);
    // Stops the whole test, because the check below dereferences the result.
    ASSERT_TRUE(r.ok()) << r.error().text();
    c.check(*r);
  }

  // The screenshot comes back as the image bytes.
  auto png = client_->GetWebsiteScreenshot(bg, "", {.URL = "https://example.com", .Width = 400, .Height = 200});
  ASSERT_TRUE(png.ok()) << png.error().text();
  // Compares the first six bytes of the PNG signature. The \x89 escape ends before the P, which is
  // not a hex digit. On failure only 16 bytes are printed, not the whole image.
  EXPECT_TRUE(png->starts_with("\x89PNG\r\n")) << png->substr(0, 16);
  wantServices.emplace_back("website_screenshot");

  // Bulk WHOIS: create a job that completes at once, then read its records.
  auto created = client_->CreateBulkWhois(bg, "", {.Domains = StringList{"example.com", "job-seconds-0.example"}});
  ASSERT_TRUE(created.ok()) << created.error().text();
  // Copied into a string so it can be passed to the next request. This job ID is text at the top
  // level, unlike the e-mail job's number under "response".
  const std::string requestId(created->at("requestId").as_string());
  // The job-seconds-0 name submitted above makes the job finish at once, so the records can be
  // read without polling. Starting at 1 with a limit of 10 leaves room for both domains.
  auto records = client_->GetBulkWhoisRecords(bg, "", {.RequestID = requestId, .MaxRecords = 10, .StartIndex = 1});
  ASSERT_TRUE(records.ok()) << records.error().text();
  // Two domains went in, so two records must come out; the one that steers the job's timing counts
  // as well.
  EXPECT_EQ(records->at("whoisRecords").as_array().size(), 2u) << core::toJson(json::value(*records));
  wantServices.insert(wantServices.end(), {"bulk_whois_create", "bulk_whois_records"});

  // Bulk e-mail verification: create, status, completed and failed lists.
  auto job = client_->CreateBulkEmailVerification(
      bg, "", {.Emails = StringList{"a@job-seconds-0.example", "verify-failed@example.com"}});
  ASSERT_TRUE(job.ok()) << job.error().text();
  // The ID is read as a 64-bit integer and reused by the three lookups below, so a failed creation
  // has to stop the test before this point.
  const std::int64_t id = job->at("response").at("id").to_number<std::int64_t>();
  // Status takes a list of job IDs, whereas the completed and failed lookups take a single one.
  auto status = client_->GetBulkEmailVerificationStatus(bg, "", {.IDs = std::vector<std::int64_t>{id}});
  ASSERT_TRUE(status.ok()) << status.error().text();
  auto completed = client_->GetBulkEmailVerificationCompleted(bg, "", {.ID = id});
  ASSERT_TRUE(completed.ok()) << completed.error().text();
  auto failed = client_->GetBulkEmailVerificationFailed(bg, "", {.ID = id});
  ASSERT_TRUE(failed.ok()) << failed.error().text();
  // The address is searched for in the serialized answer, so the check does not depend on where in
  // the failed list it stands.
  EXPECT_NE(core::toJson(json::value(*failed)).find("verify-failed@example.com"), std::string::npos)
      << core::toJson(json::value(*failed));
  // Four calls, four names, in the order in which the calls were made.
  wantServices.insert(wantServices.end(), {"bulk_email_verification_create", "bulk_email_verification_status",
                                           "bulk_email_verification_completed", "bulk_email_verification_failed"});

  // Compares order and count together: a call routed to another service, a repeated request or an
  // additional one makes the lists differ.
  EXPECT_EQ(journalServices(), wantServices);
}

// Most faults are chosen by the domain or URL in the request, so the simulator needs no setup
// between cases; the refused case depends on the key instead. Failures are identified by error
// type or sentinel, not by message text.
TEST_F(SimTest, FaultsTheStandInPlays) {
  // A 503 for the first two requests: the third attempt answers.
  auto flaky = client_->GetDomainInfo(bg, "", {.DomainName = "flaky-2.example"});
  // The retries happen inside the one call, so the caller sees a plain success and neither of the
  // 503 answers.
  EXPECT_TRUE(flaky.ok()) << flaky.error().text();

  auto monthly = client_->GetWhoisDetails(bg, "", {.DomainName = "ratelimit-month.example"});
  ASSERT_FALSE(monthly.ok());
  const auto* tm = core::as<TooManyRequestsError>(monthly.error());
  ASSERT_NE(tm, nullptr) << monthly.error().text();
  // Exhausting the monthly quota is final for the caller, and the error names the bulk tool for
  // the same job, matching what bulkAlternative returns for whois.
  EXPECT_TRUE(tm->Terminal);
  EXPECT_EQ(tm->Bucket, "month");
  EXPECT_EQ(tm->SuggestedTool, "bulk_whois");

  auto minute = client_->GetDNSLookup(bg, "", {.DomainName = "ratelimit-minute.retry-after-7.example", .Type = "A"});
  ASSERT_FALSE(minute.ok());
  tm = core::as<TooManyRequestsError>(minute.error());
  ASSERT_NE(tm, nullptr) << minute.error().text();
  EXPECT_EQ(tm->Bucket, "minute");
  // The number comes from the retry-after-7 label in the requested name, and must reach the caller
  // as seconds.
  EXPECT_EQ(tm->RetryAfterSeconds, 7);

  // A key given with the call takes precedence over the configured one, which the simulator
  // accepts in the other cases.
  auto refused = client_->GetDomainInfo(bg, "not-a-sim-key-31", {.DomainName = "example.com"});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(core::is(refused.error(), errRefused())) << refused.error().text();

  auto array = client_->GetDomainInfo(bg, "", {.DomainName = "json-array.example"});
  ASSERT_TRUE(array.ok()) << array.error().text();
  // Operations return a JSON object, so an answer that is a bare array is wrapped under "result"
  // with its elements unchanged.
  EXPECT_EQ(core::toJson(json::value(*array)), R"({"result":["sim","array"]})");

  // Three different body problems, too large, not JSON and cut short, must all surface as
  // JSONError, so callers can handle them alike.
  for (const char* word : {"oversize", "not-json", "truncated"}) {
    SCOPED_TRACE(word);
    auto bad = client_->GetDomainInfo(bg, "", {.DomainName = std::string(word) + ".example"});
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(core::as<JSONError>(bad.error()), nullptr) << bad.error().text();
  }

  auto reset = client_->GetDomainInfo(bg, "", {.DomainName = "conn-reset.example"});
  ASSERT_FALSE(reset.ok());
  // A dropped connection leaves no HTTP status to report, so it appears as URLError, the type also
  // used for base URLs that do not parse.
  EXPECT_NE(core::as<URLError>(reset.error()), nullptr) << reset.error().text();

  auto unreachable = client_->GetWebsiteScreenshot(bg, "", {.URL = "https://unreachable.example"});
  ASSERT_FALSE(unreachable.ok());
  const auto* status = core::as<UpstreamStatusError>(unreachable.error());
  ASSERT_NE(status, nullptr) << unreachable.error().text();
  // An error status without a dedicated type keeps its number, here 409, for the caller to
  // inspect.
  EXPECT_EQ(status->StatusCode, 409);
}

// The request trace against the stand-in: an IP-literal host has no name
// lookup to time, a host name has one; both show the request as sent.
TEST_F(SimTest, TraceOfIPLiteralAndNamedHosts) {
  const std::string port = std::to_string(sim_->port());
  // The process ID keeps concurrent test runs from sharing a trace file.
  const std::string path = ::testing::TempDir() + "velloran-sim-trace-" + std::to_string(::getpid()) + ".log";
  // The expected host shows the routing rule: the IP base is foreign to the API domain and stays
  // as it is, while sim.localhost is the API domain itself, so whois moves to its www host.
  const struct {
    const char* name;
    std::string baseURL, wantHost, wantTiming;
  } cases[] = {
      {"IP-literal host", "http://127.0.0.1:" + port, "127.0.0.1:" + port, R"(\] Timing: dns=- conn=)"},
      {"host name", "http://sim.localhost:" + port, "www.sim.localhost:" + port, R"(\] Timing: dns=\d)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's trace, so the matches below can only come from this request.
    std::filesystem::remove(path);
    ClientOptions options;
    options.apiDomain = "sim.localhost:" + port;
    options.httpDebug = path;
    // The fixture's client has no trace and a fixed base URL, so each case builds its own.
    Client client(ClientConfig{std::string(kSimKey), c.baseURL, std::chrono::seconds(30), "test", 0, 0}, "1.16.1", "",
                  options);
    auto r = client.GetWhoisDetails(bg, "", {.DomainName = "example.com"});
    ASSERT_TRUE(r.ok()) << r.error().text();

    // The client is still alive here, so the trace must already be in the file when the call
    // returns.
    std::ifstream in(path);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find(kSimKey), std::string::npos) << text;
    // Each expected line ends in a newline, so nothing may follow the value, such as part of a key
    // after <REDACTED>. The literals are wrapped in std::string because the list needs a single
    // element type.
    for (const std::string& line : {std::string("]  >>>  POST /whoisserver/WhoisService HTTP/1.1\n"),
                                    "]  >>>  Host: " + c.wantHost + "\n",
                                    std::string("]  >>>  Authorization: Bearer <REDACTED>\n"),
                                    std::string("]  <<<  HTTP/1.1 200 OK\n")}) {
      EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    // A dash after dns= means no lookup was timed; a digit there is the start of a measured
    // duration.
    EXPECT_TRUE(std::regex_search(text, std::regex(c.wantTiming))) << text;
  }
  // An ASSERT failure above returns before this line and leaves the trace file in place for
  // inspection.
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace velloran::upstream
