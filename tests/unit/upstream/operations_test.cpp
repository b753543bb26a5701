/*
 * Runs client operations against a test server and compares requests and answers byte for byte.
 * The largest table ties each operation to the method, path, query and body it must send; the
 * server answers {} there because only the request matters. Further tests cover the members that
 * some operations rename or drop in an answer, the check of DNS record types, which must fail
 * before anything is sent, and the branding. The server keeps the requests it received, so a test
 * compares the count before and after a call and then reads the last entry.
 */
#include <gtest/gtest.h>

#include "core/json_writer.hpp"
#include "unit/upstream/client_fixture.hpp"
#include "upstream/errors.hpp"

namespace velloran::upstream {
namespace {

using testing::Reply;
using testing::TestServer;

using OperationsTest = ClientFixture;
using Call = std::function<core::Error(Client&, const core::Context&)>;

// Reduces an operation to its error, so that calls with different parameter structs fit into one
// table type. A successful call gives an empty error, which is what the loop over the cases tests
// for.
template <class F>
Call call(F f) {
  // The result of f is a temporary. The spelled-out return type makes this a copy of its error; a
  // reference into the temporary would dangle.
  return [f](Client& c, const core::Context& ctx) -> core::Error { return f(c, ctx).error(); };
}

TEST_F(OperationsTest, EveryOperationSendsItsRecord) {
  struct Case {
    const char* name;
    Call invoke;
    const char* method;
    const char* path;
    // The exact encoded text with its keys sorted, so a changed escape or order fails as surely as
    // a wrong value. It is empty when nothing goes into the query.
    std::string query;
    std::string body;  // without the final newline; empty for GET
  };
  // The piece that many of the bodies share. It stands first because apiKey sorts before the other
  // names, except in GetReverseWhoisAdvanced, where advancedSearchTerms sorts ahead of it.
  const std::string key = "\"apiKey\":\"" + K + "\",";
  // The members named in a call are the ones the caller set. Whatever else appears in the expected
  // request, such as outputFormat, is added by the client.
  const Case cases[] = {
      {"GetAccountBalance", call([](Client& c, auto& ctx) { return c.GetAccountBalance(ctx, ""); }),
       "GET", "/user-service/account-balance", "apiKey=" + K, ""},
      {"GetBrandAlert", call([](Client& c, auto& ctx) {
         // Punycode is given as false and must still be sent; a set false is not the same as an
         // unset field.
         return c.GetBrandAlert(ctx, "", {.IncludeSearchTerms = StringList{"acme"}, .Mode = "purchase",
                                          .Punycode = false});
       }),
       "POST", "/api/v2", "",
       "{" + key + R"("includeSearchTerms":["acme"],"mode":"purchase","outputFormat":"json","punycode":false})"},
      {"CreateBulkEmailVerification (format defaults to json)", call([](Client& c, auto& ctx) {
         // Format is left unset and goes out as json. The next case sets csv and keeps it, while
         // outputFormat is json in both.
         return c.CreateBulkEmailVerification(ctx, "", {.Emails = StringList{"a@x.com"}});
       }),
       "POST", "/api/bevService/request", "",
       "{" + key + R"("emails":["a@x.com"],"format":"json","outputFormat":"json"})"},
      {"GetBulkEmailVerificationStatus (exact integers, format kept)", call([](Client& c, auto& ctx) {
         // The second id is 2^53 + 1. If it passed through a double on the way it would arrive as
         // 9007199254740992.
         return c.GetBulkEmailVerificationStatus(
             ctx, "", {.IDs = std::vector<std::int64_t>{7, 9007199254740993}, .Format = "csv"});
       }),
       "POST", "/api/bevService/request/status", "",
       "{" + key + R"("format":"csv","ids":[7,9007199254740993],"outputFormat":"json"})"},
      {"GetBulkEmailVerificationCompleted", call([](Client& c, auto& ctx) {
         // A single id is sent as id, where the status call above sends a list as ids. The
         // completed and failed requests have the same shape and differ in their paths.
         return c.GetBulkEmailVerificationCompleted(ctx, "", {.ID = 7});
       }),
       "POST", "/api/bevService/request/completed", "",
       "{" + key + R"("format":"json","id":7,"outputFormat":"json"})"},
      {"GetBulkEmailVerificationFailed", call([](Client& c, auto& ctx) {
         return c.GetBulkEmailVerificationFailed(ctx, "", {.ID = 8});
       }),
       "POST", "/api/bevService/request/failed", "",
       "{" + key + R"("format":"json","id":8,"outputFormat":"json"})"},
      {"CreateBulkWhois (absent list is null)",
       call([](Client& c, auto& ctx) { return c.CreateBulkWhois(ctx, "", {}); }), "POST",
       "/BulkWhoisLookup/bulkServices/bulkWhois", "", "{" + key + R"("domains":null,"outputFormat":"json"})"},
      {"GetBulkWhoisRecords (startIndex 0 left out)", call([](Client& c, auto& ctx) {
         // StartIndex is not set here and its 0 is left out. The missing domain list in the case
         // above is treated differently: it is sent as null, not omitted.
         return c.GetBulkWhoisRecords(ctx, "", {.RequestID = "r1", .MaxRecords = 100});
       }),
       "POST", "/BulkWhoisLookup/bulkServices/getRecords", "",
       "{" + key + R"("maxRecords":100,"outputFormat":"json","requestId":"r1"})"},
      {"GetDomainCategories (key in the query)", call([](Client& c, auto& ctx) {
         // Here a POST carries the key in the query, and the body holds neither the key nor
         // outputFormat.
         return c.GetDomainCategories(ctx, "", {.Domain = "x.com"});
       }),
       "POST", "/api/v4/categorize", "apiKey=" + K, R"({"domain":"x.com"})"},
      {"GetDNSHistory (record type lowered)", call([](Client& c, auto& ctx) {
         // The record type is given as MX and must arrive as mx. GetDNSLookup, in the next case,
         // does not change the case or spacing of its type.
         return c.GetDNSHistory(ctx, "", {.RecordType = "MX", .SearchType = "forward", .DomainName = "x.com",
                                          .Limit = 10});
       }),
       "POST", "/api/v1", "",
       "{" + key + R"("domainName":"x.com","limit":10,"outputFormat":"json","recordType":"mx","searchType":"forward"})"},
      {"GetDNSLookup (type sent as written)", call([](Client& c, auto& ctx) {
         // The space after the comma survives the check of record types and shows up as the plus
         // sign in mx%2C+txt.
         return c.GetDNSLookup(ctx, "", {.DomainName = "x.com", .Type = "mx, txt"});
       }),
       "GET", "/whoisserver/DNSService", "apiKey=" + K + "&domainName=x.com&outputFormat=json&type=mx%2C+txt",
       ""},
      {"GetDomainInfo", call([](Client& c, auto& ctx) { return c.GetDomainInfo(ctx, "", {.DomainName = "x.com"}); }),
       "GET", "/api/v1", "apiKey=" + K + "&domainName=x.com&outputFormat=json", ""},
      {"GetDomainReputation", call([](Client& c, auto& ctx) {
         return c.GetDomainReputation(ctx, "", {.DomainName = "x.com", .Mode = "fast"});
       }),
       "GET", "/api/v2", "apiKey=" + K + "&domainName=x.com&mode=fast&outputFormat=json", ""},
      {"GetDomainSubdomainDiscovery", call([](Client& c, auto& ctx) {
         // Only Include is filled, so the domains object is sent without an exclude member.
         return c.GetDomainSubdomainDiscovery(
             ctx, "", {.Domains = DomainSubdomainFilter{.Include = {"acme*"}}, .SinceDate = "2024-01-01"});
       }),
       "POST", "/api/v2", "",
       "{" + key + R"("domains":{"include":["acme*"]},"outputFormat":"json","sinceDate":"2024-01-01"})"},
      {"GetEmailVerification (a present 0 is sent)", call([](Client& c, auto& ctx) {
         // ValidateUsingSMTP goes out under the shorter name validateSMTP. Its 0 is sent because
         // the field was set, while checks that were not set are absent from the query.
         return c.GetEmailVerification(ctx, "", {.EmailAddress = "a@x.com", .ValidateUsingSMTP = 0});
       }),
       "GET", "/api/v3", "apiKey=" + K + "&emailAddress=a%40x.com&outputFormat=json&validateSMTP=0", ""},
      {"GetIPGeolocationDetails", call([](Client& c, auto& ctx) {
         return c.GetIPGeolocationDetails(ctx, "", {.IPAddress = "8.8.8.8", .ReverseIP = 1});
       }),
       "GET", "/api/v1", "apiKey=" + K + "&ipAddress=8.8.8.8&outputFormat=json&reverseIp=1", ""},
      {"GetIPNetblocksDetails", call([](Client& c, auto& ctx) {
         // Organizations is sent as org, and the space in its value becomes a plus sign. The sort
         // follows the names as sent, which puts limit before org.
         return c.GetIPNetblocksDetails(ctx, "", {.Organizations = "Acme Inc", .Limit = 5});
       }),
       "GET", "/api/v2", "apiKey=" + K + "&limit=5&org=Acme+Inc&outputFormat=json", ""},
      {"GetRegistrantAlert", call([](Client& c, auto& ctx) {
         // The empty exclude list is left out of the nested object too; the GetReverseWhois case
         // below fills both lists and gets both.
         return c.GetRegistrantAlert(
             ctx, "", {.BasicSearchTerms = {.Include = {"acme"}}, .Mode = "preview", .WithTypos = true});
       }),
       "POST", "/api/v2", "",
       "{" + key + R"("basicSearchTerms":{"include":["acme"]},"mode":"preview","outputFormat":"json","withTypos":true})"},
      {"GetReverseDNSDetails", call([](Client& c, auto& ctx) {
         // The struct takes field, term and exclude in that order, but nested objects are sorted
         // like the outer one, so exclude comes first. Its false is sent as well.
         return c.GetReverseDNSDetails(
             ctx, "", {.RecordType = "a",
                       .Terms = std::vector<GetReverseDNSDetailsTerms>{{"value", "1.2.3.4", false}},
                       .Limit = 10});
       }),
       "POST", "/api/v1", "",
       "{" + key + R"("limit":10,"outputFormat":"json","recordType":"a","terms":[{"exclude":false,"field":"value","term":"1.2.3.4"}]})"},
      {"GetReverseIPDetails", call([](Client& c, auto& ctx) {
         return c.GetReverseIPDetails(ctx, "", {.IP = "1.2.3.4", .From = "x.com"});
       }),
       "GET", "/api/v1", "apiKey=" + K + "&from=x.com&ip=1.2.3.4&outputFormat=json", ""},
      {"GetReverseMXDetails", call([](Client& c, auto& ctx) {
         // A check that is set to 1 travels as a number, unlike the boolean withTypos above, which
         // is sent as true.
         return c.GetReverseMXDetails(ctx, "", {.MX = "mx.x.com", .IncludeAdditionalChecks = 1});
       }),
       "GET", "/api/v1", "apiKey=" + K + "&includeAdditionalChecks=1&mx=mx.x.com&outputFormat=json", ""},
      {"GetReverseNSDetails", call([](Client& c, auto& ctx) {
         // The C++ name and the name sent differ here: NSHostname becomes ns.
         return c.GetReverseNSDetails(ctx, "", {.NSHostname = "ns1.x.com"});
       }),
       "GET", "/api/v1", "apiKey=" + K + "&ns=ns1.x.com&outputFormat=json", ""},
      {"GetReverseWhois", call([](Client& c, auto& ctx) {
         // Include is filled before Exclude, yet exclude comes first in the body because the keys
         // are sorted at each level.
         return c.GetReverseWhois(ctx, "", {.BasicSearchTerms = {.Include = {"acme"}, .Exclude = {"test"}},
                                            .SearchType = "current", .Mode = "purchase", .Punycode = true,
                                            .CreatedDateFrom = "2024-01-01"});
       }),
       "POST", "/api/v2", "",
       "{" + key + R"("basicSearchTerms":{"exclude":["test"],"include":["acme"]},"createdDateFrom":"2024-01-01","mode":"purchase","outputFormat":"json","punycode":true,"searchType":"current"})"},
      {"GetReverseWhoisAdvanced", call([](Client& c, auto& ctx) {
         // With advancedSearchTerms in front, the shared key piece has to be placed in the middle
         // of the expected body. Mode and the other fields that are not set do not appear.
         return c.GetReverseWhoisAdvanced(
             ctx, "", {.AdvancedSearchTerms = std::vector<AdvancedSearchTerm>{
                           {.Field = "RegistrantContact.Email", .Term = "a@x.com", .ExactMatch = true}},
                       .ExpiredDateTo = "2025-01-01"});
       }),
       "POST", "/api/v2", "",
       R"({"advancedSearchTerms":[{"exactMatch":true,"field":"RegistrantContact.Email","term":"a@x.com"}],)" + key +
           R"("expiredDateTo":"2025-01-01","outputFormat":"json"})"},
      {"GetSSLCertificates", call([](Client& c, auto& ctx) {
         // Both flags are set, so hardRefresh=0 is sent beside withChain=1.
         return c.GetSSLCertificates(ctx, "", {.DomainName = "x.com", .WithChain = 1, .HardRefresh = 0});
       }),
       "GET", "/api/v1", "apiKey=" + K + "&domainName=x.com&hardRefresh=0&outputFormat=json&withChain=1", ""},
      {"GetSubdomains", call([](Client& c, auto& ctx) {
         return c.GetSubdomains(ctx, "", {.DomainName = "x.com", .SearchAfter = "c1"});
       }),
       "GET", "/api/v2", "apiKey=" + K + "&domainName=x.com&outputFormat=json&searchAfter=c1", ""},
      {"GetThreatIntelligenceDetails", call([](Client& c, auto& ctx) {
         return c.GetThreatIntelligenceDetails(ctx, "", {.IOC = "1.2.3.4", .Size = 10});
       }),
       "GET", "/api/v1", "apiKey=" + K + "&ioc=1.2.3.4&outputFormat=json&size=10", ""},
      {"GetTyposquatting enriched", call([](Client& c, auto& ctx) {
         // The mode chooses the path and is not sent as a parameter. No outputFormat is added for
         // this operation either.
         return c.GetTyposquatting(ctx, "", {.DomainName = "x.com", .Mode = "enriched"});
       }),
       "GET", "/api/v1/checkDomainEnriched", "apiKey=" + K + "&domainName=x.com", ""},
      {"GetTyposquatting Enriched (capital E) checks", call([](Client& c, auto& ctx) {
         // The comparison is case-sensitive, and an unexpected spelling is no error: the request
         // goes to checkDomain.
         return c.GetTyposquatting(ctx, "", {.DomainName = "x.com", .Mode = "Enriched"});
       }),
       "GET", "/api/v1/checkDomain", "apiKey=" + K + "&domainName=x.com", ""},
      {"GetVPNProxyDetection", call([](Client& c, auto& ctx) {
         return c.GetVPNProxyDetection(ctx, "", {.IPAddress = "1.2.3.4"});
       }),
       "GET", "/api/v1", "apiKey=" + K + "&ipAddress=1.2.3.4&outputFormat=json", ""},
      {"GetVPNProxyDetectionBatch", call([](Client& c, auto& ctx) {
         // The key goes into the query, so the body is nothing but the list of addresses.
         return c.GetVPNProxyDetectionBatch(ctx, "", {.IPs = StringList{"1.2.3.4", "5.6.7.8"}});
       }),
       "POST", "/api/v1/ip/batch", "apiKey=" + K, R"({"ips":["1.2.3.4","5.6.7.8"]})"},
      {"GetWebsiteScreenshot", call([](Client& c, auto& ctx) {
         // A boolean in a query is written as the word true, and the address to capture is fully
         // percent-encoded, its colon and slashes included.
         return c.GetWebsiteScreenshot(ctx, "", {.URL = "https://x.com", .Width = 800, .FullPage = true});
       }),
       "GET", "/api/v1", "apiKey=" + K + "&fullPage=true&url=https%3A%2F%2Fx.com&width=800", ""},
      {"GetWhoisDetails (registry raw text asks for parsing)", call([](Client& c, auto& ctx) {
         // Parse is not set, but asking for the registry raw text makes the client send _parse as
         // 1. The names with an underscore come first because that character sorts before the
         // lower-case letters.
         return c.GetWhoisDetails(ctx, "", {.DomainName = "x.com", .ForceRefresh = 0, .ParseRegistryRawText = 1});
       }),
       "POST", "/whoisserver/WhoisService", "",
       R"({"_hardRefresh":0,"_parse":1,"domainName":"x.com","outputFormat":"json","registryRawText":1})"},
      {"GetWhoisDetails (registrar raw text asks for parsing)", call([](Client& c, auto& ctx) {
         // The request for raw text also wins over an explicit Parse of 0, which arrives as 1.
         return c.GetWhoisDetails(ctx, "", {.DomainName = "x.com", .ParseRegistrarRawText = 1, .Parse = 0});
       }),
       "POST", "/whoisserver/WhoisService", "",
       R"({"_parse":1,"domainName":"x.com","outputFormat":"json","registrarRawText":1})"},
      {"GetWhoisDetails (raw text 0: parse as given)", call([](Client& c, auto& ctx) {
         // A raw text flag of 0 does not force parsing. Parse was not set, so no _parse is sent at
         // all.
         return c.GetWhoisDetails(ctx, "", {.DomainName = "x.com", .ParseRegistryRawText = 0});
       }),
       "POST", "/whoisserver/WhoisService", "",
       R"({"domainName":"x.com","outputFormat":"json","registryRawText":0})"},
      {"GetWhoisHistory", call([](Client& c, auto& ctx) {
         return c.GetWhoisHistory(ctx, "", {.DomainName = "x.com", .Mode = "preview"});
       }),
       "POST", "/api/v1", "", "{" + key + R"("domainName":"x.com","mode":"preview","outputFormat":"json"})"},
  };

  TestServer server([](const auto&) { return Reply::json("{}"); });
  auto client = makeClient(server.baseURL());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One server and one client serve all the cases, so the count keeps growing and only the
    // difference tells what this call did.
    const std::size_t before = server.requestCount();
    const core::Error err = c.invoke(*client, bg);
    EXPECT_FALSE(err) << err.text();
    // This has to stop the test, because without a new request the next line would read the one
    // left by an earlier case. Exactly one more also means that the call was not repeated.
    ASSERT_EQ(server.requestCount(), before + 1);
    // Held as a copy, so the checks do not depend on how long the list returned by the server
    // lives.
    const auto req = server.requests().back();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.path, c.path);
    EXPECT_EQ(req.query, c.query);
    // An encoded JSON body ends with a newline, which the table leaves out. A GET has no body and
    // therefore no newline.
    EXPECT_EQ(req.body, c.body.empty() ? "" : c.body + "\n");
  }
}

TEST_F(OperationsTest, AnswerFixUpsAtEveryDepth) {
  struct Case {
    const char* name;
    // These cases need the answer itself, so they keep the full result and do not go through
    // call().
    std::function<JsonResult(Client&, const core::Context&)> invoke;
    const char* answer;
    const char* want;
  };
  // Names are matched wherever they occur: dnsCheck inside an mxRecords entry is renamed like the
  // one at the top, although its value is a number there. The dropped raw texts also vanish from
  // the nested registrantContact. The last case is the counterpart: firstSeen, rawText and
  // estimatedDomainAge pass through GetDomainInfo unchanged, so the fix-ups belong to single
  // operations and not to the client as a whole. Sorted keys are the one difference from the
  // answer as sent.
  const Case cases[] = {
      {"whois history drops raw texts everywhere",
       [](Client& c, auto& ctx) { return c.GetWhoisHistory(ctx, "", {.DomainName = "x.com"}); },
       R"({"rawText":"top","recordsCount":1,"records":[{"rawText":"r","strippedText":"s","cleanText":"c",
          "createdDateRaw":"1","updatedDateRaw":"2","expiresDateRaw":"3","createdDateISO8601":"d",
          "registrantContact":{"rawText":"x","name":"n"}}]})",
       R"({"records":[{"createdDateISO8601":"d","registrantContact":{"name":"n"}}],"recordsCount":1})"},
      {"subdomains get Unix timestamp names",
       [](Client& c, auto& ctx) { return c.GetSubdomains(ctx, "", {.DomainName = "x.com"}); },
       R"({"result":{"records":[{"domain":"a.x.com","firstSeen":1,"lastSeen":2}]}})",
       R"({"result":{"records":[{"domain":"a.x.com","firstSeenUnixTimestamp":1,"lastSeenUnixTimestamp":2}]}})"},
      {"email checks get descriptive names",
       [](Client& c, auto& ctx) { return c.GetEmailVerification(ctx, "", {.EmailAddress = "a@x.com"}); },
       R"({"emailAddress":"a@x.com","formatCheck":"true","smtpCheck":"false","dnsCheck":"true",
          "catchAllCheck":"false","freeCheck":"true","disposableCheck":"false","mxRecords":[{"dnsCheck":1}]})",
       R"({"canEmailReceiveMailUsingSmtp":"false","emailAddress":"a@x.com","isDomainInEmailAddressValidDomain":"true",)"
       R"("isEmailAddressCatchAll":"false","isEmailAddressDisposableEmailService":"false",)"
       R"("isEmailAddressFreeEmailService":"true","isEmailAddressValidFormat":"true",)"
       R"("mxRecords":[{"isDomainInEmailAddressValidDomain":1}]})"},
      {"whois domain age in days",
       [](Client& c, auto& ctx) { return c.GetWhoisDetails(ctx, "", {.DomainName = "x.com"}); },
       R"({"WhoisRecord":{"estimatedDomainAge":100,"registryData":{"estimatedDomainAge":99}}})",
       R"({"WhoisRecord":{"estimatedDomainAgeInDays":100,"registryData":{"estimatedDomainAgeInDays":99}}})"},
      {"other operations keep the answer as sent",
       [](Client& c, auto& ctx) { return c.GetDomainInfo(ctx, "", {.DomainName = "x.com"}); },
       R"({"firstSeen":1,"rawText":"x","estimatedDomainAge":3})",
       R"({"estimatedDomainAge":3,"firstSeen":1,"rawText":"x"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer is fixed for the life of a server, so each case starts its own. The handler
    // refers to c, which outlives the server.
    TestServer server([&](const auto&) { return Reply::json(c.answer); });
    auto r = c.invoke(*makeClient(server.baseURL()), bg);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(core::toJson(boost::json::value(std::move(*r))), c.want);
  }
}

TEST_F(OperationsTest, DNSRecordTypeValidation) {
  // This list is part of the error text, so its order and separators must match the client's, not
  // just its members.
  const std::string allowed =
      "A, GPOS, NS, AAAA, MD, LOC, MF, NXT, CNAME, EID, SOA, NIMLOC, MB, SRV, MG, ATMA, MR, NAPTR, "
      "NULL, KX, WKS, CERT, PTR, A6, HINFO, DNAME, MINFO, APL, MX, DS, TXT, SSHFP, RP, IPSECKEY, "
      "AFSDB, RRSIG, X25, NSEC, ISDN, DNSKEY, RT, DHCID, NSAP, NSEC3, NSAP_PTR, NSEC3PARAM, SIG, "
      "TLSA, KEY, ANY, PX, DLV";
  struct Case {
    const char* type;
    // The piece that the error must quote, with the spaces around it removed. An empty string
    // means that an empty piece is the one rejected.
    const char* badPiece;  // nullptr: valid
  };
  // The type is split at commas, each piece is trimmed, and record types match in either case, so
  // "A,NS, nsap_ptr ,dlv" passes. An empty type as a whole is fine, but the empty piece in "A,,MX"
  // is not. The word _all is accepted in lower case only. Trimming leaves inner spaces alone,
  // which is why " foo bar " is reported as "foo bar".
  const Case cases[] = {
      {"_all", nullptr}, {"", nullptr}, {"mx, txt", nullptr}, {"A,NS, nsap_ptr ,dlv", nullptr},
      {"MX,FOO", "FOO"}, {"A,,MX", ""}, {" foo bar ", "foo bar"}, {"_ALL", "_ALL"},
  };
  TestServer server([](const auto&) { return Reply::json("{}"); });
  auto client = makeClient(server.baseURL());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const std::size_t before = server.requestCount();
    auto r = client->GetDNSLookup(bg, "", {.DomainName = "x.com", .Type = c.type});
    if (c.badPiece == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error().text();
      // A valid type must lead to a real request, so passing the check without sending anything
      // would fail here.
      EXPECT_EQ(server.requestCount(), before + 1);
      continue;
    }
    ASSERT_FALSE(r.ok());
    // The error type matters as well as the text: it marks a mistake in the arguments and not a
    // failure of the upstream.
    EXPECT_NE(core::as<ArgumentError>(r.error()), nullptr);
    EXPECT_EQ(r.error().text(), "invalid DNS record type: \"" + std::string(c.badPiece) +
                                    "\": allowed types: " + allowed);
    EXPECT_EQ(server.requestCount(), before);  // no call made
  }
}

TEST_F(OperationsTest, BrandingDefault) {
  // No server is started for this test, since reading the branding sends no request.
  EXPECT_EQ(makeClient("http://127.0.0.1:1")->GetBranding(), "velloranapi");
  // The third constructor argument is the branding, and it is returned as given.
  Client acme({}, "1.16.1", "acme", {});
  EXPECT_EQ(acme.GetBranding(), "acme");
}

}  // namespace
}  // namespace velloran::upstream
