/*
 * Tests two e-mail tools that ask the same upstream operation, so one expectation and one
 * parameter printer serve both argument tables. The full verification forwards each optional check
 * as the caller gave it, whereas the disposable check sets a single flag and condenses the
 * upstream record into a small verdict. The argument tests compare the request that was sent; the
 * remaining tests feed a record in and examine the text that comes back.
 */
#include "tools/lookup/email_tools.hpp"

#include <chrono>
#include <regex>

#include <boost/json/serialize.hpp>

#include "core/clock.hpp"
#include "lookup_test_support.hpp"

namespace velloran::tools {
namespace {

namespace json = boost::json;
using ::testing::_;
using ::testing::Return;
using ::testing::StrictMock;
using testing::ArgCase;
using testing::call;
using testing::kInvalidInput;
using testing::opt;
using velloran::testing::FakeWhoisClient;

// The dash from opt() separates a flag that was not sent from one sent as 0. Without it, a tool
// that turned an omitted check into false would still pass.
std::string printed(const upstream::GetEmailVerificationParams& p) {
  return p.EmailAddress + " validateDNS=" + opt(p.ValidateUsingDNS) + " validateSMTP=" + opt(p.ValidateUsingSMTP) +
         " checkCatchAll=" + opt(p.CheckIfEmailIsCatchAll) + " checkFree=" + opt(p.CheckIfEmailIsFree) +
         " checkDisposable=" + opt(p.CheckIfEmailIsDisposable);
}

// Matches the callback type of runArgumentCases, which calls it just for cases that expect
// success. The string is held by reference and filled when the tool makes its request, so it is
// read after Handle returns.
void expectVerification(FakeWhoisClient& client, std::string& sent) {
  EXPECT_CALL(client, GetEmailVerification(_, "", _))
      .WillOnce([&sent](auto&&, auto&&, const upstream::GetEmailVerificationParams& p) {
        sent = printed(p);
        return upstream::JsonResult(json::object());
      });
}

const std::string kRequired = R"(validation failed: "email" is required and cannot be empty)";

TEST(EmailVerificationTool, Arguments) {
  // An omitted check stays absent even though the tool's schema states a default of true for it.
  // The case that sets all five flags alternates 1 and 0, so a check wired to a neighbouring flag
  // would show in the printed text.
  const ArgCase cases[] = {
      {"address only: the upstream's defaults apply", R"({"email":"a@example.com"})", "",
       "a@example.com validateDNS=- validateSMTP=- checkCatchAll=- checkFree=- checkDisposable=-"},
      {"smtp false is sent as 0", R"({"email":"a@example.com","validate_using_smtp":false})", "",
       "a@example.com validateDNS=- validateSMTP=0 checkCatchAll=- checkFree=- checkDisposable=-"},
      {"each check to its own flag",
       R"({"email":"a@example.com","validate_using_dns":true,"validate_using_smtp":false,)"
       R"("check_if_email_is_catch_all":true,"check_if_email_is_free":false,"check_if_email_is_disposable":true})",
       "", "a@example.com validateDNS=1 validateSMTP=0 checkCatchAll=1 checkFree=0 checkDisposable=1"},
      {"the address is not examined", R"({"email":"not an address"})", "",
       "not an address validateDNS=- validateSMTP=- checkCatchAll=- checkFree=- checkDisposable=-"},
      {"missing", R"({"validate_using_dns":true})", kRequired},
      {"empty", R"({"email":""})", kRequired},
      {"a check as a number", R"({"email":"a@example.com","check_if_email_is_free":1})", kInvalidInput},
  };
  testing::runArgumentCases<EmailVerificationTool>("email_verification", cases, expectVerification);
}

TEST(DisposableEmailCheckTool, Arguments) {
  // checkDisposable is 1 in both accepted cases and the other flags stay absent. An argument
  // outside this tool's schema, such as validate_using_smtp, neither fails the call nor reaches
  // the upstream.
  const ArgCase cases[] = {
      {"only the disposable check is asked", R"({"email":"a@example.com"})", "",
       "a@example.com validateDNS=- validateSMTP=- checkCatchAll=- checkFree=- checkDisposable=1"},
      {"options of the full check are ignored", R"({"email":"a@example.com","validate_using_smtp":true})", "",
       "a@example.com validateDNS=- validateSMTP=- checkCatchAll=- checkFree=- checkDisposable=1"},
      {"missing", R"({})", kRequired},
      {"empty", R"({"email":""})", kRequired},
      {"not a string", R"({"email":{"address":"a@example.com"}})", kInvalidInput},
  };
  testing::runArgumentCases<DisposableEmailCheckTool>("disposable_email_check", cases, expectVerification);
}

// The verdict record from a record shaped like the upstream's (its check
// flags already renamed by the operation); nothing else of it is returned.
TEST(DisposableEmailCheckTool, Verdict) {
  struct Case {
    std::string_view name, email, record, wantDomain;
    bool wantDisposable;
  };
  const Case cases[] = {
      {"string true", "a@tempmail.example",
       R"({"username":"a","domain":"tempmail.example","isEmailAddressValidFormat":"true",)"
       R"("isEmailAddressDisposableEmailService":"true","mxRecords":["mx1.tempmail.example"],)"
       R"("audit":{"auditCreatedDate":"2025-06-01 00:00:00"}})",
       "tempmail.example", true},
      {"upper-case TRUE", "a@b.example", R"({"isEmailAddressDisposableEmailService":"TRUE"})", "b.example", true},
      {"boolean true", "a@b.example", R"({"isEmailAddressDisposableEmailService":true})", "b.example", true},
      {"string false", "a@b.example", R"({"isEmailAddressDisposableEmailService":"false"})", "b.example", false},
      {"a number is no verdict", "a@b.example", R"({"isEmailAddressDisposableEmailService":1})", "b.example", false},
      {"missing check", "a@b.example", R"({"isEmailAddressValidFormat":"true"})", "b.example", false},
      {"only the top level counts", "a@b.example", R"({"audit":{"isEmailAddressDisposableEmailService":"true"}})",
       "b.example", false},
      {"no at sign", "nobody", R"({})", "", false},
      {"two at signs: after the last", "a@b@c.example", R"({})", "c.example", false},
      {"as sent, not lowered", "A@Mail.EXAMPLE", R"({})", "Mail.EXAMPLE", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StrictMock<FakeWhoisClient> client;
    // The branding becomes the prefix of the envelope key, so the verdict is looked up under
    // `acme_response` below.
    client.branding = "acme";
    EXPECT_CALL(client, GetEmailVerification(_, _, _))
        .WillOnce(Return(upstream::JsonResult(json::parse(c.record).as_object())));
    DisposableEmailCheckTool tool(client);
    // Rounded down to whole seconds, the precision of checkedAt. A call that starts at 10:00:00.7
    // may be stamped 10:00:00, which the lower bound must still accept.
    const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // Building the arguments through the serializer quotes and escapes the address, so a case can
    // hold any text.
    auto r = tool.Handle(core::Context::background(),
                         call("disposable_email_check", json::serialize(json::object{{"email", c.email}})));
    const auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->content.size(), 1u);
    const json::value out = json::parse(r->content[0].text);
    const json::object& verdict = out.at("acme_response").as_object();
    // The size check proves that the record's other keys, such as username, mxRecords and audit,
    // do not leak into the verdict.
    ASSERT_EQ(verdict.size(), 4u) << r->content[0].text;
    EXPECT_EQ(verdict.at("email").as_string(), c.email);
    EXPECT_EQ(verdict.at("domain").as_string(), c.wantDomain);
    EXPECT_EQ(verdict.at("isDisposable"), c.wantDisposable);
    const std::string checkedAt(verdict.at("checkedAt").as_string());
    EXPECT_TRUE(std::regex_match(checkedAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << checkedAt;
    // Timestamps in this fixed-width UTC form sort as text in the same order as in time, so plain
    // string comparison is enough for both bounds.
    EXPECT_LE(core::formatRFC3339UTC(before), checkedAt);
    EXPECT_LE(checkedAt, core::formatRFC3339UTC(after));
  }
}

// The record keys come out sorted, whatever order they were built in.
TEST(DisposableEmailCheckTool, KeysSorted) {
  StrictMock<FakeWhoisClient> client;
  EXPECT_CALL(client, GetEmailVerification(_, _, _)).WillOnce(Return(upstream::JsonResult(json::object())));
  DisposableEmailCheckTool tool(client);
  auto r = tool.Handle(core::Context::background(), call("disposable_email_check", R"({"email":"x@y.example"})"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The match covers the whole text, so it fixes the key order and leaves no room for extra keys.
  // Parsing first would lose this, because comparing JSON objects ignores order. With no branding
  // set, the envelope key is `velloranapi_response`.
  EXPECT_TRUE(std::regex_match(
      r->content.at(0).text,
      std::regex(R"(\{"velloranapi_response":\{"checkedAt":"[0-9T:-]+Z","domain":"y.example","email":"x@y.example",)"
                 R"("isDisposable":false\}\})")))
      << r->content.at(0).text;
}

}  // namespace
}  // namespace velloran::tools
