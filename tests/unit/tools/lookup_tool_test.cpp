// What the seven single-lookup tools share: their exact definitions, the
// success envelope over the upstream's object, the caller's key, and
// upstream failures answered as error results with their causes.
#include <memory>

#include "callctx/values.hpp"
#include "lookup_test_support.hpp"
#include "response/response.hpp"
#include "tools/lookup/dns_lookup_tool.hpp"
#include "tools/lookup/email_tools.hpp"
#include "tools/lookup/ip_tools.hpp"
#include "tools/lookup/ssl_certificates_tool.hpp"
#include "upstream/errors.hpp"

namespace velloran::tools {
namespace {

namespace json = boost::json;
using ::testing::_;
using ::testing::Return;
using ::testing::StrictMock;
using testing::call;
using testing::expectLookupDefinition;
using velloran::testing::FakeWhoisClient;

using Expect = std::function<void(FakeWhoisClient&, std::string_view key, upstream::JsonResult answer)>;

// ToolRow: how to build a tool, a valid call of it, and its one upstream
// operation.
struct ToolRow {
  // Serves both as the key for row() and as the tool name in the request, so it has to equal the
  // name in the tool's definition.
  std::string_view name;
  // Builds the tool over a client that the caller owns. The tests declare the client before the
  // tool, so the tool is destroyed first.
  std::function<std::unique_ptr<Tool>(FakeWhoisClient&)> make;
  // These must pass the tool's own validation; otherwise the upstream would not be asked and the
  // expectation set by `expect` would fail.
  std::string_view arguments;
  Expect expect;  // the operation is called once with `key` and answers `answer`
  // The words put before the upstream's reason in an error result, without the separating colon,
  // which the failure test adds.
  std::string_view failure;
};

// Gives each tool type a function with the same signature, so that tools of different classes fit
// in one table behind the Tool base.
template <class T>
std::unique_ptr<Tool> make(FakeWhoisClient& c) {
  return std::make_unique<T>(c);
}

// A macro is needed because EXPECT_CALL works on the name of the mocked method, which cannot be
// handed over as an ordinary argument. The key is compared exactly, while the context and the
// parameters may be anything, as those are covered by each tool's own argument tests.
#define VELLORAN_EXPECT(op) \
  [](FakeWhoisClient& c, std::string_view key, upstream::JsonResult a) { \
    EXPECT_CALL(c, op(_, key, _)).WillOnce(Return(std::move(a)));        \
  }

// Two rows expect the same operation, GetEmailVerification, and differ in their failure text. A
// new tool added here also needs a row in kDefinitions and in the failure cases, because both
// tests compare their table size with this one.
const ToolRow kTools[] = {
    {"dns_lookup", make<DnsLookupTool>, R"({"domain_name":"example.com"})", VELLORAN_EXPECT(GetDNSLookup),
     "failed to get DNS lookup"},
    {"ipgeolocation", make<IpGeolocationTool>, R"({"ip_address":"8.8.8.8"})", VELLORAN_EXPECT(GetIPGeolocationDetails),
     "failed to get IP geolocation details"},
    {"ip_netblocks", make<IpNetblocksTool>, R"({"asn":"15169"})", VELLORAN_EXPECT(GetIPNetblocksDetails),
     "failed to get IP netblocks details"},
    {"email_verification", make<EmailVerificationTool>, R"({"email":"a@example.com"})",
     VELLORAN_EXPECT(GetEmailVerification), "failed to get email verification details"},
    {"disposable_email_check", make<DisposableEmailCheckTool>, R"({"email":"a@example.com"})",
     VELLORAN_EXPECT(GetEmailVerification), "failed to check disposable email"},
    {"vpn_proxy_detection", make<VpnProxyDetectionTool>, R"({"ip_address":"185.220.101.1"})",
     VELLORAN_EXPECT(GetVPNProxyDetection), "failed to get VPN & proxy detection result"},
    {"ssl_certificates", make<SslCertificatesTool>, R"({"domain":"example.com"})",
     VELLORAN_EXPECT(GetSSLCertificates), "failed to get SSL certificate details"},
};
#undef VELLORAN_EXPECT

// The reference points into a table that lives as long as the program, so callers may keep it for
// a whole case.
const ToolRow& row(std::string_view name) {
  for (const ToolRow& r : kTools) {
    if (r.name == name) return r;
  }
  // A misspelt name in a case ends the test with an exception instead of silently checking the
  // wrong tool.
  throw std::logic_error("no such tool row");
}

// ---- definitions ----

struct DefinitionCase {
  // Only the first and last words of a description are compared, so its middle can change without
  // touching this table.
  std::string_view name, title, descriptionStart, descriptionEnd;
  // Compared in full, so a changed description, type or default of a property must be repeated
  // here.
  std::string_view schema;  // the whole input schema; properties in this order
};
// The first property of ssl_certificates uses the delimiter `j` because its description ends in a
// parenthesis followed by a quote, which would close a plain raw string too early. A default
// written in a schema informs the client and is not necessarily sent: ip_netblocks states a limit
// of 100, yet a call without one leaves the parameter absent.
const DefinitionCase kDefinitions[] = {
    {"dns_lookup", "DNS Lookup", "Resolve current DNS records for a domain \u2014 A, AAAA, MX,",
     "or to search records by pattern across the zone (use `reverse_dns`).",
     R"({"type":"object","properties":{)"
     R"("domain_name":{"type":"string","description":"Domain name to query."},)"
     R"("query_type":{"type":"string","description":"Comma-separated DNS query types (A, MX, NS, SOA, etc.) or \"all\".","default":"A"}},)"
     R"("required":["domain_name"]})"},
    {"ipgeolocation", "IP Geolocation", "Get geolocation data (country, region, city, ISP, ASN) for an IP address,",
     "or when you have many IPs to enrich (use `bulk_ip_geolocation`).",
     R"({"type":"object","properties":{)"
     R"("ip_address":{"type":"string","description":"IPv4 or IPv6 address. Cannot be used with domain_name or email_address."},)"
     R"("domain_name":{"type":"string","description":"Domain address. Cannot be used with ip_address or email_address."},)"
     R"("email_address":{"type":"string","description":"Email address. Cannot be used with ip_address or domain_name."},)"
     R"("reverse_ip":{"type":"boolean","description":"If true, returns 5 domains associated with the IP address."}}})"},
    {"ip_netblocks", "IP Netblocks", "Look up CIDR ranges, ASN number/name, organisation,",
     "or to enumerate domains on the IP (use `reverse_ip`).",
     R"({"type":"object","properties":{)"
     R"("ip_address":{"type":"string","description":"IPv4 or IPv6 address to search."},)"
     R"("organizations":{"type":"string","description":"Comma-separated organization search terms."},)"
     R"("asn":{"type":"string","description":"ASN number to search."},)"
     R"("netmask_value":{"type":"number","description":"Netmask value: 0-32 for IPv4, 0-128 for IPv6."},)"
     R"("limit":{"type":"number","description":"Maximum records per page. Max: 1000.","default":100},)"
     R"("from_needle":{"type":"string","description":"Pagination needle from previous page's \"inetnum\" response."}}})"},
    {"email_verification", "Email Verification",
     "Verify an email address via syntax check, MX lookup, and SMTP deliverability probe.",
     "or when you have a list of >1 email (use `bulk_email_verification`).",
     R"({"type":"object","properties":{)"
     R"("email":{"type":"string","description":"Email address to verify."},)"
     R"("validate_using_dns":{"type":"boolean","description":"Validate using DNS records.","default":true},)"
     R"("validate_using_smtp":{"type":"boolean","description":"Validate using SMTP.","default":true},)"
     R"("check_if_email_is_catch_all":{"type":"boolean","description":"Check if email is catch-all.","default":true},)"
     R"("check_if_email_is_free":{"type":"boolean","description":"Check if email is free.","default":true},)"
     R"("check_if_email_is_disposable":{"type":"boolean","description":"Check if email is disposable.","default":true}},)"
     R"("required":["email"]})"},
    {"disposable_email_check", "Disposable Email Check",
     "Check whether an email address belongs to a disposable or temporary email provider",
     "Do NOT use this for full deliverability or mailbox-reachability checks \u2014 use `email_verification` "
     "instead.",
     R"({"type":"object","properties":{)"
     R"("email":{"type":"string","description":"Email address to check (e.g., someone@mailinator.com)."}},)"
     R"("required":["email"]})"},
    {"vpn_proxy_detection", "VPN & Proxy Detection",
     "Check whether a single IP address belongs to a known VPN, proxy (including residential and open proxies),",
     "Data is IPv4-first; IPv6 mostly returns unknown. Reserved and private addresses are rejected. Costs 1 "
     "Anonymizer Detection API credit per successful lookup. Use this to vet the IP behind a login, signup or API "
     "call. Do NOT use this for location data (use `ipgeolocation`) or for 2 or more IPs (use "
     "`bulk_vpn_proxy_detection`).",
     R"({"type":"object","properties":{)"
     R"("ip_address":{"type":"string","description":"IP address to classify (e.g., 185.220.101.1). IPv4 recommended; see the tool description for IPv6."}},)"
     R"("required":["ip_address"]})"},
    {"ssl_certificates", "SSL Certificates",
     "Retrieve TLS certificate details for a domain \u2014 issuer, validity period,",
     "(use `subdomain_lookup`); SANs are a side effect, not the primary signal.",
     R"({"type":"object","properties":{)"
     R"j("domain":{"type":"string","description":"The domain name to check TLS certificate for (e.g., example.com)"},)j"
     R"("include_chain":{"type":"boolean","description":"Whether to include the full certificate chain in the response; defaults to false","default":false},)"
     R"("use_fresh_data":{"type":"boolean","description":"Whether to get fresh data instead of cached results; defaults to false","default":false}},)"
     R"("required":["domain"]})"},
};

TEST(LookupTools, Definitions) {
  // The loop walks the definitions, so a tool present in kTools but missing here would otherwise
  // go unnoticed.
  ASSERT_EQ(std::size(kDefinitions), std::size(kTools));
  for (const DefinitionCase& c : kDefinitions) {
    SCOPED_TRACE(c.name);
    // Strict, so a tool that contacted the upstream while being built or describing itself would
    // fail the test.
    StrictMock<FakeWhoisClient> client;
    const auto tool = row(c.name).make(client);
    const mcp::ToolDefinition& def = tool->definition();
    expectLookupDefinition(def, c.name, c.title, c.descriptionStart, c.descriptionEnd);

    const json::object want = json::parse(c.schema).as_object();
    EXPECT_EQ(def.inputSchema, want);
    // Object equality ignores order; clients show the properties as listed.
    std::vector<std::string> gotOrder, wantOrder;
    // Only the names directly under `properties` are compared in order; everything else in the
    // schema is covered by the equality check above.
    for (const auto& p : def.inputSchema.at("properties").as_object()) gotOrder.emplace_back(p.key());
    for (const auto& p : want.at("properties").as_object()) wantOrder.emplace_back(p.key());
    EXPECT_EQ(gotOrder, wantOrder);
  }
}

// ---- answers ----

// Each tool answers with the upstream's object, unchanged, under the
// branding key; the caller's key from the request context goes upstream.
TEST(LookupTools, SuccessEnvelope) {
  // There is no case for disposable_email_check, since that tool answers with a verdict of its own
  // and not with the upstream's object.
  struct Case {
    std::string_view tool;
    std::string_view answer;  // keys sorted, as the writer puts them
  };
  // The answers are compared as text, so a key written out of order here would fail even though
  // the JSON means the same. The ipgeolocation answer holds `<`, `>` and `&` on purpose of the
  // escaping step below, and the vpn_proxy_detection one holds nulls that must survive.
  const Case cases[] = {
      {"dns_lookup",
       R"({"DNSData":{"dnsRecords":[{"address":"93.184.216.34","dnsType":"A","name":"example.com","ttl":300}],)"
       R"("dnsTypes":"1","domainName":"example.com","types":[1]}})"},
      {"ipgeolocation",
       R"({"as":{"asn":15169,"name":"GOOGLE"},"ip":"8.8.8.8","isp":"Google <LLC> & Co",)"
       R"("location":{"city":"Mountain View","country":"US","lat":37.40599,"lng":-122.078514}})"},
      {"ip_netblocks",
       R"({"result":{"count":1,"inetnums":[{"as":{"asn":15169},"inetnum":"8.8.8.0 - 8.8.8.255",)"
       R"("modified":"2014-03-14T00:00:00Z","netname":"LVLT-GOGL-8-8-8"}],"limit":100,"next":null},"search":"15169"})"},
      {"email_verification",
       R"({"canEmailReceiveMailUsingSmtp":"true","emailAddress":"a@example.com",)"
       R"("isEmailAddressDisposableEmailService":"false","isEmailAddressValidFormat":"true","mxRecords":[]})"},
      // A basic plan: what it does not cover arrives as null and stays null.
      {"vpn_proxy_detection",
       R"({"classification":"tor","confidence":null,"first_seen":null,"ip":"185.220.101.1","is_tor":true,)"
       R"("provider":null,"reason_codes":["tor_exit"],"risk_score":95})"},
      {"ssl_certificates",
       R"({"certificates":[{"chainOrder":"leaf","subject":{"commonName":"example.com"},)"
       R"("validFrom":"2025-01-01T00:00:00Z"}],"domain":"example.com","port":443,"trusted":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    const ToolRow& r = row(c.tool);
    StrictMock<FakeWhoisClient> client;
    client.branding = "acme";
    // The same key is expected here and placed in the context below. A tool that dropped it would
    // call with an empty key, which this expectation does not accept.
    r.expect(client, "caller-key", json::parse(c.answer).as_object());
    const auto tool = r.make(client);
    const core::Context ctx = callctx::WithToken(core::Context::background(), "caller-key");
    auto result = tool->Handle(ctx, call(c.tool, r.arguments));
    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_FALSE(result->isError);
    // A successful result carries no metadata; errorCause appears there when the upstream fails.
    EXPECT_TRUE(result->meta.empty());
    ASSERT_EQ(result->content.size(), 1u);
    std::string want = "{\"acme_response\":" + std::string(c.answer) + "}";
    for (auto [from, to] : {std::pair{"<", "\\u003c"}, {">", "\\u003e"}, {"&", "\\u0026"}}) {
      // Each escape is six characters long, so the search resumes just after the one written at
      // `at`.
      for (std::size_t at = want.find(from); at != std::string::npos; at = want.find(from, at + 6))
        want.replace(at, 1, to);
    }
    EXPECT_EQ(result->content[0].text, want);
  }
}

// Upstream failures are error results, not handler errors: the text names
// what failed, then the upstream's reason; the cause comes from the error.
TEST(LookupTools, UpstreamFailuresAreErrorResults) {
  // `err` is what the mocked operation returns in place of an object, and `wantCause` is the label
  // that the result's metadata must then carry.
  struct Case {
    std::string_view tool;
    core::Error err;
    std::string_view wantCause;
  };
  // The cause depends on the kind of error, not on its text: an HTTPStatusError with 503 maps to
  // `upstream_5xx`, while an UpstreamStatusError with 422 maps to `upstream_http_error`. Each tool
  // appears with a different kind, so the seven cases cover both the tools' failure texts and
  // seven causes.
  const Case cases[] = {
      {"dns_lookup", core::Error::Of(upstream::UnauthorizedError{"Access restricted"}), "upstream_refused"},
      {"ipgeolocation",
       core::Error::Of(upstream::TooManyRequestsError{.Message = "per minute", .RetryAfterSeconds = 7, .Bucket = "minute"}),
       "rate_limited"},
      {"ip_netblocks", core::Error::Of(upstream::HTTPStatusError{503, "503 Service Unavailable"}), "upstream_5xx"},
      {"email_verification", core::Error::Of(upstream::InvalidParamsError{"emailAddress is invalid"}),
       "upstream_invalid_params"},
      {"disposable_email_check", upstream::errTokenRequired(), "missing_token"},
      {"vpn_proxy_detection", core::Error::Of(upstream::UpstreamStatusError{422, "Reserved address"}),
       "upstream_http_error"},
      {"ssl_certificates", core::errDeadlineExceeded(), "timeout"},
  };
  ASSERT_EQ(std::size(cases), std::size(kTools));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    const ToolRow& r = row(c.tool);
    StrictMock<FakeWhoisClient> client;
    // The background context carries no caller's key, so an empty one is expected. This holds for
    // the missing-token case too, where the error comes from the mocked operation and not from a
    // check in the tool.
    r.expect(client, "", c.err);
    const auto tool = r.make(client);
    auto result = tool->Handle(core::Context::background(), call(c.tool, r.arguments));
    // Two levels of failure are kept apart: ok() is false when the handler refuses a call, for
    // example on bad arguments, whereas an upstream failure gives an ok result with isError set.
    // Reading the content is valid only after this check.
    ASSERT_TRUE(result.ok()) << "upstream failures are results, not handler errors: " << result.error().text();
    EXPECT_TRUE(result->isError);
    ASSERT_EQ(result->content.size(), 1u);
    // For the ssl_certificates case this means "failed to get SSL certificate details: " followed
    // by the text of the deadline error. The wanted reason is taken from the error object itself,
    // so its wording is not repeated here.
    EXPECT_EQ(result->content[0].text, std::string(r.failure) + ": " + c.err.text());
    EXPECT_EQ(result->meta.at("errorCause").as_string(), c.wantCause);
  }
}

}  // namespace
}  // namespace velloran::tools
