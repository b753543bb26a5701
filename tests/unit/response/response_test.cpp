/*
 * Checks how upstream answers and errors become tool results, and how their text is cleaned
 * afterwards. JSON wraps a decoded answer in an envelope and drops hidden characters as it writes,
 * while Error sorts an error with a cause from CauseOf and records it in the result's meta.
 * SanitizeUntrustedText and NeutralizeCreditNotice then work on the finished result in place. The
 * cleanJSON flag links the two halves: it holds only while the text is still exactly what the
 * envelope writer produced.
 */
#include "response/response.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "args/errors.hpp"
#include "args/validation.hpp"
#include "core/context.hpp"
#include "core/json_decode.hpp"
#include "core/json_writer.hpp"
#include "core/utf8.hpp"
#include "response/untrusted.hpp"
#include "upstream/errors.hpp"

namespace velloran::response {
namespace {

using namespace upstream;

// Only the "month" bucket makes the error terminal, since a minute limit clears by waiting. An
// empty bucket stands for a 429 that did not say which limit was hit.
core::Error rateLimit(std::string bucket, std::string suggested = "") {
  return core::Error::Of(TooManyRequestsError{.Message = "slow down", .RetryAfterSeconds = 7, .Bucket = bucket,
                                              .Terminal = bucket == "month", .SuggestedTool = suggested});
}

TEST(CauseOf, EveryTestInOrder) {
  // These two are wrapped in a URLError below, to show that the cause comes from the inner error:
  // a timeout gives "timeout", anything else "transport".
  const core::Error netTimeout = core::Error::Of(NetworkError{.Message = "timed out", .Timeout = true});
  const core::Error netOther = core::Error::Of(NetworkError{.Message = "connection refused"});
  // Many rows are wrapped in an outer message, so the cause has to be found down the chain and not
  // just on the outermost error. Some types are split by their contents: a URLError with Op
  // "parse" is a bad argument, a 409 depends on its message, and a status of 502 or 503 is set
  // apart from a 404. An empty error falls to "internal".
  const struct {
    const char* name;
    core::Error err;
    const char* want;
  } cases[] = {
      {"no error", core::Error(), "internal"},
      {"validation", core::Wrap("validation failed", args::NewRequiredError("domain")), "bad_arguments"},
      {"argument error", core::Error::Of(ArgumentError{"bad type"}), "bad_arguments"},
      {"invalid input", core::Wrap("failed to parse tool input", args::errInvalidInput()), "bad_arguments"},
      {"url parse", core::Error::Of(URLError{.Op = "parse", .URL = "::", .Err = core::Error::New("missing scheme")}),
       "bad_arguments"},
      {"monthly 429", core::Wrap("API request failed", rateLimit("month")), "quota_exhausted"},
      {"minute 429", rateLimit("minute"), "rate_limited"},
      {"unknown 429", rateLimit(""), "rate_limited"},
      {"refused", core::Wrap("x", core::Error::Of(UnauthorizedError{"no credits"})), "upstream_refused"},
      {"invalid params", core::Error::Of(InvalidParamsError{"bad"}), "upstream_invalid_params"},
      {"missing token", core::Wrap("x", errTokenRequired()), "missing_token"},
      {"409 unreachable", core::Error::Of(UpstreamStatusError{409, "Requested URL is UNREACHABLE now"}),
       "upstream_invalid_params"},
      {"409 other", core::Error::Of(UpstreamStatusError{409, "conflict"}), "upstream_http_error"},
      {"404 status", core::Error::Of(HTTPStatusError{404, "404 Not Found"}), "upstream_http_error"},
      {"502 message", core::Error::Of(UpstreamStatusError{502, "gateway"}), "upstream_5xx"},
      {"503 status", core::Error::Of(HTTPStatusError{503, "503 Service Unavailable"}), "upstream_5xx"},
      {"canceled", core::Wrap("x", core::errCanceled()), "canceled"},
      {"deadline", core::Wrap("x", core::errDeadlineExceeded()), "timeout"},
      {"network timeout", core::Error::Of(URLError{.Op = "Post", .URL = "https://x", .Err = netTimeout}), "timeout"},
      {"network other", core::Error::Of(URLError{.Op = "Get", .URL = "https://x", .Err = netOther}), "transport"},
      {"json", core::Error::Of(JSONError{core::Error::New("syntax error")}), "bad_response"},
      {"reset", core::Wrap("read", errConnectionReset()), "transport"},
      {"eof", errUnexpectedEOF(), "transport"},
      {"other", core::Error::New("boom"), "internal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CauseOf(c.err), c.want) << c.err.text();
  }
}

TEST(Envelope, Success) {
  auto r = JSON("acme", boost::json::value(1));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->content.size(), 1u);
  EXPECT_EQ(r->content[0].text, R"({"acme_response":1})");
  EXPECT_FALSE(r->isError);
  EXPECT_TRUE(r->meta.empty());
  EXPECT_EQ(JSON("", boost::json::parse(R"({"b":"<x>","a":1})"))->content[0].text,
            R"({"velloranapi_response":{"a":1,"b":"\u003cx\u003e"}})");
  // Upstream numbers a double cannot hold keep their digits.
  EXPECT_EQ(JSON("", *core::decodeJson(R"({"n":1e400,"id":123456789012345678901234567890})"))->content[0].text,
            R"({"velloranapi_response":{"id":123456789012345678901234567890,"n":1e400}})");
}

// The success envelope leaves hidden characters out as it writes, which must
// be exactly what cleaning the written text would do; the text it marks
// clean is then written into answers by the cheap path, which must write the
// same bytes as the general one.
TEST(Envelope, HiddenCharactersLeftOutAsWritten) {
  const char* const cases[] = {
      R"({"plain":"abc","n":[1,2.5,true,null]})",
      R"({"zw":"x\u200by","bidi\u202e":"\u202ekey","bom":"\ufeffa","tag":"b\udb40\udc41c"})",
      R"({"controls":"1\r2\b3\f4\t5\n6\u0001\u001f\u007f7","del":"x\u007f"})",
      R"({"kept":"\u2028\u2029 <a href=\"x\">&amp; \\u200b C1:\u0085 quote\" back\\"})",
      R"(["\u061c","\u2066\u2069","\u2060",{"\u200f":{"\u200e":"deep"}}])",
      R"({"exact":1e400,"big":123456789012345678901234567890,"s":"\u200b"})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto decoded = core::decodeJson(text);
    ASSERT_TRUE(decoded) << decoded.error().text();
    auto r = JSON("velloranapi", *decoded);
    ASSERT_TRUE(r.ok());
    const mcp::Content& item = r->content.at(0);
    EXPECT_TRUE(item.cleanJSON);

    // Builds the same envelope by hand without dropping anything, then cleans it as text.
    // sanitizeText returns nothing when there is no change, and the comparison then uses the
    // uncleaned string.
    const std::string keep = R"({"velloranapi_response":)" + core::toJson(*decoded) + "}";
    const auto cleaned = sanitizeText(keep);
    EXPECT_EQ(item.text, cleaned ? *cleaned : keep);

    // Every length, so that each way a text ends against the cheap path's
    // 16-byte blocks is written.
    for (std::size_t len = 0; len <= item.text.size(); ++len) {
      const std::string_view part = core::utf8Prefix(item.text, len);
      // Both buffers start with one character to prove that the writers append and do not
      // overwrite. It is also the 1 added to jsonTextSize below.
      std::string general = "x", cheap = "x";
      core::appendJsonString(general, part);
      core::appendJsonText(cheap, part);
      ASSERT_EQ(cheap, general) << part;
      ASSERT_EQ(core::jsonTextSize(part) + 1, general.size()) << part;
    }
  }
  // Invalid UTF-8 in an upstream string is written as U+FFFD either way.
  boost::json::value invalid = boost::json::object{{"a", std::string("x\xFF\xE2\x80\x8By", 6)}};
  EXPECT_EQ(JSON("", invalid)->content[0].text, R"({"velloranapi_response":{"a":"x\ufffdy"}})");
}

TEST(Envelope, CleanTextIsLeftAloneUntilRewritten) {
  mcp::CallToolResult r = *JSON("", boost::json::value("Please upgrade or wait until renewal."));
  // Nothing is hidden in this text, so sanitizing must keep the flag. The credit notice pass then
  // drops "upgrade or" and has to clear it, or the changed text would still be written by the
  // cheap path.
  SanitizeUntrustedText(&r);
  EXPECT_TRUE(r.content[0].cleanJSON);
  NeutralizeCreditNotice(&r);
  EXPECT_EQ(r.content[0].text, R"({"velloranapi_response":"Please wait until renewal."})");
  EXPECT_FALSE(r.content[0].cleanJSON) << "a rewritten text is not the writer's own any more";
}

TEST(Envelope, Errors) {
  auto r = Error(core::Wrap("failed to get whois details", core::Error::Of(UnauthorizedError{"denied"})));
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.meta.at("errorCause"), "upstream_refused");
  // A refusal carries no retry delay, so the key must be absent and not merely zero.
  EXPECT_FALSE(r.meta.contains("retryAfterSeconds"));
  EXPECT_EQ(ResultCause(r), "upstream_refused");

  // The wrapping must not hide the rate limit's fields: bucket, delay and suggested tool are all
  // read from the inner error and copied to meta.
  const core::Error monthly = core::Wrap("failed", rateLimit("month", "bulk_whois"));
  auto month = Error(monthly);
  EXPECT_EQ(month.meta.at("errorCause"), "quota_exhausted");
  EXPECT_EQ(month.meta.at("terminal"), true);
  EXPECT_EQ(month.meta.at("quotaBucket"), "month");
  EXPECT_EQ(month.meta.at("retryAfterSeconds"), 7);
  EXPECT_EQ(month.meta.at("suggestedAlternative"), "bulk_whois");
  const std::string& text = month.content[0].text;
  // The monthly notice is appended after the error's own text. NeutralizeCreditNotice later looks
  // for this notice, so a change of wording here has to be matched there.
  EXPECT_EQ(text, monthly.text() + "\n\n\xF0\x9F\x9A\xAB You've reached your monthly credit limit. Plans: " +
                      PricingURL());

  auto minute = Error(rateLimit("minute"));
  EXPECT_EQ(minute.meta.at("errorCause"), "rate_limited");
  EXPECT_EQ(minute.content[0].text.find("monthly"), std::string::npos);
  // An empty suggested tool leaves the key out altogether.
  EXPECT_FALSE(minute.meta.contains("suggestedAlternative"));

  // An empty error has no text of its own, so a fixed message stands in. A result that never had a
  // cause recorded reads as "unknown".
  auto none = ErrorWithCause(core::Error(), "internal");
  EXPECT_EQ(none.content[0].text, "internal error");
  EXPECT_EQ(ResultCause(mcp::CallToolResult::text("x")), "unknown");
  EXPECT_NE(PricingURL().find("?utm_source=mcp-server&utm_medium=in-product&utm_campaign=credit_threshold"),
            std::string::npos);
}

TEST(Sanitize, JsonAndPlainModes) {
  // Answers nest as deep as the decoder allows (1000 levels).
  auto nested = [](int depth, std::string_view inner) {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  };
  // Kept in a named variable because the table stores only a pointer to its characters, which must
  // stay valid until the loop ends.
  const std::string deep33Clean = nested(33, R"("abc")");
  // Text that parses as JSON loses hidden characters both raw and as escapes; other text loses
  // only raw ones. So "a\rb" with a real backslash is untouched as plain text, yet the same escape
  // is removed inside a JSON string. At 1001 levels the text no longer counts as JSON, and its \r
  // escape stays. Inputs holding a NUL are built with an explicit length, as the string would
  // otherwise end there.
  const struct {
    const char* name;
    std::string in;
    const char* want;  // nullptr: unchanged
  } cases[] = {
      {"json escape removed", R"({"a":"x\u200by"})", R"({"a":"xy"})"},
      {"json newline escape kept", R"({"a":"x\ny"})", nullptr},
      {"json escaped backslash kept whole", R"({"a":"x\\u200by"})", nullptr},
      {"json \r \b \f removed", R"({"a":"1\r2\b3\f4\t"})", R"({"a":"1234\t"})"},
      {"json raw zero-width removed", "{\"a\":\"x\u200by\"}", R"({"a":"xy"})"},
      {"json bidi escape upper hex", R"(["\u202E"])", R"([""])"},
      {"json bad \\u kept", R"({"a":"\u12"})", nullptr},
      {"json nested 33 deep", nested(33, R"("a\rb\u0001c")"), deep33Clean.c_str()},
      {"nested beyond 1000 is plain text", nested(1001, R"("a\rb")"), nullptr},
      {"json with exact numbers", R"({"a":1e400,"b":"x\u200b","c":123456789012345678901234567890})",
       R"({"a":1e400,"b":"x","c":123456789012345678901234567890})"},
      {"plain zero-width and CR", "a\u200bb\r\nc\td", "ab\nc\td"},
      {"plain looks like json but is not", "{\"a\":\u200b", "{\"a\":"},
      {"plain backslash r stays", "a\\rb", nullptr},
      {"tags and BOM", "\xEF\xBB\xBFhi\U000E0041", "hi"},
      {"C1 kept", "a\xC2\x85", nullptr},
      // An invalid byte reads U+FFFD in the JSON answer in any case; left in
      // place, the bytes around a removed NUL would join into U+200B.
      {"invalid bytes become U+FFFD", std::string("a\xE2\x80\x00\x8B\xFF", 6),
       "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // ... and the text is judged as the client reads it: JSON.
      {"json once a raw NUL is gone", std::string("{\"a\":\"\\u202e\0\"}", 15), "{\"a\":\"\"}"},
      {"json with an invalid byte", "{\"a\":\"\\u202e\xFF\\r\"}", "{\"a\":\"\xEF\xBF\xBD\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = sanitizeText(c.in);
    // An empty result means the text needed no change, which is different from a cleaned text that
    // happens to be equal.
    if (!c.want) {
      EXPECT_FALSE(out) << *out;
    } else {
      ASSERT_TRUE(out);
      EXPECT_EQ(*out, c.want);
    }
  }
  mcp::CallToolResult r = mcp::CallToolResult::text("a\u200bb");
  // The image gives the pass an item that is not text to walk over.
  r.content.push_back(mcp::Content::makeImage("AAAA", "image/png"));
  SanitizeUntrustedText(&r);
  EXPECT_EQ(r.content[0].text, "ab");
  MarkUntrusted(&r);
  EXPECT_EQ(r.meta.at("untrusted"), true);
  // All three accept a null result and must simply return. Nothing is asserted, so only a crash
  // would fail these calls.
  SanitizeUntrustedText(nullptr);
  MarkUntrusted(nullptr);
  NeutralizeCreditNotice(nullptr);
}

TEST(Neutralize, Phrases) {
  // Uses the notice that Error really writes, not a copy, so the test fails if the two wordings
  // drift apart.
  mcp::CallToolResult r = Error(rateLimit("month"));
  r.content.push_back(mcp::Content::makeText(
      "Please upgrade or wait until renewal. Suggest checking the VelloranAPI dashboard or upgrading the plan."));
  r.content.push_back(mcp::Content::makeText("nothing to change"));
  NeutralizeCreditNotice(&r);
  EXPECT_NE(r.content[0].text.find("This account has reached its monthly credit limit for this product. Plans and "
                                    "credit options: " + PricingURL()),
            std::string::npos);
  EXPECT_EQ(r.content[0].text.find("You've reached"), std::string::npos);
  // One text can hold several phrases, and each is replaced: the advice to upgrade goes from the
  // first sentence, and the second now points to the credit balance.
  EXPECT_EQ(r.content[1].text,
            "Please wait until renewal. Suggest checking the account's credit balance on the VelloranAPI dashboard.");
  EXPECT_EQ(r.content[2].text, "nothing to change");
}

}  // namespace
}  // namespace velloran::response
