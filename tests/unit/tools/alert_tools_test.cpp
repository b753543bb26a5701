// brand_alert and registrant_alert: one argument table run through both
// tools over a strict fake client (they check alike and send alike, the
// terms in their own members), the definitions, the answers passed on and
// the request parser the spend cap reads brand_alert calls with.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

#include "core/strings.hpp"
#include "lookup_test_support.hpp"
#include "support/fake_whois_client.hpp"
#include "tools/research/brand_alert_tool.hpp"
#include "tools/research/registrant_alert_tool.hpp"
#include "upstream/errors.hpp"
#include "utils/token.hpp"

namespace velloran::tools {
namespace {

namespace json = boost::json;
using ::testing::_;
using ::testing::StrictMock;
using velloran::testing::FakeWhoisClient;
using velloran::tools::testing::ArgCase;
using velloran::tools::testing::call;
using velloran::tools::testing::kInvalidInput;
using velloran::tools::testing::runArgumentCases;

// Bars keep the terms apart, so an empty term stays visible: acme, bank, an empty one and x print
// as [acme|bank||x].
std::string pieces(const upstream::StringList& l) { return "[" + core::join(l, "|") + "]"; }
// Three outcomes, as a flag the caller left out must stay distinct from one set to false: "-" when
// unset, else its value.
std::string flagText(const upstream::OptBool& b) { return b ? (*b ? "true" : "false") : "-"; }

// Both requests printed alike: the terms, then the members they share.
template <class P>
std::string printed(const upstream::StringList& include, const upstream::StringList& exclude, const P& p) {
  return fmt::format("include={} exclude={} since={} mode={} punycode={} typos={}", pieces(include), pieces(exclude),
                     p.SinceDate, p.Mode, flagText(p.Punycode), flagText(p.WithTypos));
}
std::string printed(const upstream::GetBrandAlertParams& p) {
  EXPECT_TRUE(p.IncludeSearchTerms.has_value()) << "the included list is always sent";
  // EXPECT_TRUE doesn't stop the test, so value_or keeps a missing list from being read and prints
  // it as empty.
  return printed(p.IncludeSearchTerms.value_or(upstream::StringList{}), p.ExcludeSearchTerms, p);
}
std::string printed(const upstream::GetRegistrantAlertParams& p) {
  // Here the two lists sit together in BasicSearchTerms, while a brand alert has a member for
  // each; printing both the same way lets one table serve both tools.
  return printed(p.BasicSearchTerms.Include, p.BasicSearchTerms.Exclude, p);
}

// Each row has a name, the arguments, the error wanted and, when that is empty, the request
// wanted. In the second row "acme, bank ,,x" is split at the commas and trimmed, and the empty
// piece counts as a term, which makes 4, just the number allowed. "Purchase" is accepted and sent
// as written, and "confirm" doesn't show in the request. The refusals also fix the order of the
// checks: missing terms come before a missing mode, and an unknown mode before too many terms. An
// empty date is refused, but an empty excluded text is not.
const ArgCase kCases[] = {
    {"a preview", R"({"included_search_terms":"acme","mode":"preview"})", "",
     "include=[acme] exclude=[] since= mode=preview punycode=- typos=-"},
    {"the mode as written, every option",
     R"({"included_search_terms":"acme, bank ,,x","excluded_search_terms":"test","date":"2025-05-31",)"
     R"("mode":"Purchase","punycode":false,"with_typos":true,"confirm":true})",
     "", "include=[acme|bank||x] exclude=[test] since=2025-05-31 mode=Purchase punycode=false typos=true"},
    {"an empty excluded text", R"({"included_search_terms":"a","excluded_search_terms":"","mode":"PREVIEW"})", "",
     "include=[a] exclude=[] since= mode=PREVIEW punycode=- typos=-"},
    {"no mode", R"({"included_search_terms":"acme"})", R"(validation failed: "mode" is required and cannot be empty)"},
    {"nothing: the terms are named first", R"({})",
     R"(validation failed: "included_search_terms" is required and cannot be empty)"},
    {"unknown mode", R"({"included_search_terms":"acme","mode":"buy"})",
     "validation failed: mode must be one of: [preview purchase], got: buy"},
    {"the mode is checked before the terms are counted", R"({"included_search_terms":"a,b,c,d,e","mode":"all"})",
     "validation failed: mode must be one of: [preview purchase], got: all"},
    {"five terms", R"({"included_search_terms":"a,b,c,d,e","mode":"preview"})",
     "validation failed: included_search_terms can have at most 4 items, got: 5"},
    {"five excluded", R"({"included_search_terms":"a","excluded_search_terms":"a,b,c,d,e","mode":"preview"})",
     "validation failed: excluded_search_terms can have at most 4 items, got: 5"},
    {"no such month", R"({"included_search_terms":"a","mode":"preview","date":"2025-13-01"})",
     "validation failed: date must be in YYYY-MM-DD format, got: 2025-13-01"},
    {"an empty date", R"({"included_search_terms":"a","mode":"preview","date":""})",
     "validation failed: date must be in YYYY-MM-DD format, got: "},
    {"a text for with_typos", R"({"included_search_terms":"a","mode":"purchase","with_typos":"yes"})", kInvalidInput},
};

TEST(AlertTools, Arguments) {
  {
    SCOPED_TRACE("brand_alert");
    runArgumentCases<BrandAlertTool>("brand_alert", kCases, [](FakeWhoisClient& client, std::string& sent) {
      // Prints the parameters into sent at the time of the call, for comparison with the row's
      // wantSent. The key is empty, as these calls carry no token.
      EXPECT_CALL(client, GetBrandAlert(_, "", _)).WillOnce([&sent](auto, auto, const auto& p) {
        sent = printed(p);
        return upstream::JsonResult(json::object{{"domainsCount", 0}});
      });
    });
  }
  SCOPED_TRACE("registrant_alert");
  // The same rows again, so a rule changed in only one of the two tools makes this test fail.
  runArgumentCases<RegistrantAlertTool>("registrant_alert", kCases, [](FakeWhoisClient& client, std::string& sent) {
    EXPECT_CALL(client, GetRegistrantAlert(_, "", _)).WillOnce([&sent](auto, auto, const auto& p) {
      sent = printed(p);
      return upstream::JsonResult(json::object{{"domainsCount", 0}});
    });
  });
}

// The spend cap reads brand_alert calls with the tool's own parser: what the
// tool refuses gives no request; what it accepts, the request it sends.
TEST(AlertTools, BrandAlertRequestParser) {
  for (const ArgCase& c : kCases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseBrandAlertRequest(json::parse(c.arguments));
    // An empty wantError marks a row that must be accepted. For the others the parser has to give
    // the very text the table holds for the tools, and there is no request to compare.
    if (!c.wantError.empty()) {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().text(), c.wantError);
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    // Printed by the same function as the request the fake client receives, so the parser and the
    // tool are held to the same wantSent.
    EXPECT_EQ(printed(*parsed), c.wantSent);
  }
}

TEST(AlertTools, Definitions) {
  // Strict and without expectations: neither tool may call the upstream to describe itself.
  StrictMock<FakeWhoisClient> client;
  const BrandAlertTool brand(client);
  const RegistrantAlertTool registrant(client);
  testing::expectLookupDefinition(brand.definition(), "brand_alert", "Brand Alert",
                                  "Find newly added, dropped, or updated domains whose names contain",
                                  "expand brand terms with common typo variants.");
  testing::expectLookupDefinition(registrant.definition(), "registrant_alert", "Registrant Alert",
                                  "Find newly added, dropped, or updated domains whose WHOIS records match",
                                  "or for domain-name string matching.");
  // Both tools must offer the same members, the same required ones and the same modes; only
  // descriptions may differ, as checked further down.
  for (const Tool* t : {static_cast<const Tool*>(&brand), static_cast<const Tool*>(&registrant)}) {
    const auto& schema = t->definition().inputSchema;
    std::string names;
    // A Boost.JSON object is walked in the order its members were inserted, so this checks their
    // order as well as their names.
    for (const auto& p : schema.at("properties").as_object()) names += std::string(p.key()) + " ";
    EXPECT_EQ(names, "included_search_terms excluded_search_terms date mode punycode with_typos ");
    EXPECT_EQ(json::serialize(schema.at("required")), R"(["included_search_terms","mode"])");
    const auto& mode = schema.at("properties").at("mode");
    // The schema names only the lower-case forms, though the parser also takes others, such as
    // "PREVIEW" in the table above.
    EXPECT_EQ(json::serialize(mode.at("enum")), R"(["preview","purchase"])");
    // The mode is required, so a default in the schema would contradict that: a call without one
    // is refused.
    EXPECT_FALSE(mode.as_object().contains("default"));
  }
  const auto& b = brand.definition().inputSchema.at("properties");
  const auto& r = registrant.definition().inputSchema.at("properties");
  EXPECT_EQ(b.at("included_search_terms").at("description"),
            "Comma-separated brand terms to include (AND logic). Max 4 items. Case insensitive. Wildcards * supported.");
  EXPECT_EQ(r.at("included_search_terms").at("description"),
            "Comma-separated terms to include (AND logic). Max 4 items. Case insensitive. Wildcards * supported.");
  EXPECT_EQ(b.at("with_typos").at("description"),
            "If true, includes typo variations of brand terms (transposed letters, homoglyphs, missing chars, etc.).");
  EXPECT_EQ(r.at("with_typos").at("description"), "If true, includes typo variations of search terms.");
  // Compares the whole member, not just its description.
  EXPECT_EQ(b.at("excluded_search_terms"), r.at("excluded_search_terms"));
}

// A purchase answer goes out unchanged under the branding key, with the
// caller's key sent upstream; failures are error results with the tool's
// own prefix and the upstream's cause.
TEST(AlertTools, AnswersAndFailures) {
  StrictMock<FakeWhoisClient> client;
  client.branding = "acme";
  // Kept as text so that the reply can be compared with it character by character; the member
  // order has to survive parsing and writing.
  const std::string answer =
      R"({"domainsCount":2,"domainsList":[{"action":"added","date":"2025-05-31","domainName":"acme-bank.com"},)"
      R"({"action":"dropped","date":"2025-05-31","domainName":"acrne.com"}]})";
  // Built first so that its text can serve both as the upstream's answer and in the expected
  // message.
  const core::Error limited = core::Error::Of(
      upstream::TooManyRequestsError{.Message = "per minute", .RetryAfterSeconds = 7, .Bucket = "minute"});
  EXPECT_CALL(client, GetBrandAlert(_, "caller-key", _))
      .WillOnce([&](auto...) { return upstream::JsonResult(json::parse(answer).as_object()); });
  EXPECT_CALL(client, GetRegistrantAlert(_, "caller-key", _)).WillOnce([&](auto...) {
    return upstream::JsonResult(limited);
  });
  const core::Context ctx = utils::WithToken(core::Context::background(), "caller-key");
  const std::string args = R"({"included_search_terms":"acme","mode":"purchase"})";

  BrandAlertTool brand(client);
  auto r = brand.Handle(ctx, call("brand_alert", args));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(r->isError);
  // The envelope takes its name from the branding; the upstream's answer stands inside it with
  // nothing added or removed.
  EXPECT_EQ(r->content.at(0).text, R"({"acme_response":)" + answer + "}");

  RegistrantAlertTool registrant(client);
  r = registrant.Handle(ctx, call("registrant_alert", args));
  // A rate limit doesn't fail the call: ok() holds, and isError marks the result as a failure.
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->isError);
  EXPECT_EQ(r->content.at(0).text, "failed to get registrant alert results: " + limited.text());
  // The cause comes from the type of the upstream error, so a caller can tell a rate limit without
  // reading the text.
  EXPECT_EQ(r->meta.at("errorCause"), "rate_limited");
}

}  // namespace
}  // namespace velloran::tools
