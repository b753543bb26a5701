/*
 * Fixes how upstream failures are worded, matched and cleaned before they are shown or logged.
 * Error structs are wrapped in a core::Error, which builds its text from their fields and can be
 * matched against a sentinel such as errRateLimited or against another error with the same payload
 * type. Text helpers pick the message out of an error body, sort a rate limit into a time bucket,
 * mask credentials and shorten long text. The capture of unrecognized 429 answers keeps state
 * across calls, so its test has to reset it first.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

#include "core/context.hpp"
#include "core/json_decode.hpp"
#include "core/log.hpp"
#include "upstream/errors.hpp"
#include "upstream/sanitize.hpp"

namespace velloran::upstream {
namespace {

// Taken from the sentinels themselves, so the cases below check how a message is joined to the
// sentinel's text and not the wording of that text.
const std::string kRefused = errRefused().text();
const std::string kInvalid = errInvalidParams().text();

TEST(UpstreamErrors, TextsAndSentinels) {
  struct Case {
    const char* name;
    core::Error err;
    std::string wantText;
    core::Error sentinel;  // none: no sentinel expected
  };
  // An upstream message is quoted and loses its control characters, so "bad\ndomain" shows as
  // "baddomain". In TooManyRequestsError the number is the wait in seconds: 7 is used as given,
  // while 0 with the minute bucket turns into 30. The boolean marks a quota that waiting cannot
  // restore and replaces the advice to retry with one to stop. The last field, when set, names a
  // bulk tool to suggest.
  const Case cases[] = {
      {"401 with message", core::Error::Of(UnauthorizedError{"Access restricted"}),
       "\"Access restricted\": " + kRefused, errRefused()},
      {"403 without message", core::Error::Of(UnauthorizedError{}), kRefused, errRefused()},
      {"422 with message", core::Error::Of(InvalidParamsError{"bad\ndomain"}),
       "\"baddomain\": " + kInvalid, errInvalidParams()},
      {"422 without message", core::Error::Of(InvalidParamsError{}), kInvalid, errInvalidParams()},
      {"429 per minute, no Retry-After",
       core::Error::Of(TooManyRequestsError{"Too many requests per minute", 0, "minute", false, ""}),
       "Rate limit exceeded on the per-minute quota. Wait 30 seconds before retrying. Do not retry "
       "more than once without user approval. Upstream message: \"Too many requests per minute\".",
       errRateLimited()},
      {"429 monthly with bulk alternative",
       core::Error::Of(TooManyRequestsError{"monthly quota", 0, "month", true, "bulk_whois"}),
       "Rate limit exceeded and cannot recover by waiting (likely a monthly subscription quota). "
       "Stop retrying and surface this to the user. Suggest checking the VelloranAPI dashboard or "
       "upgrading the plan. If you are processing many inputs in a loop, switch to \"bulk_whois\" "
       "which accepts arrays in a single call. Upstream message: \"monthly quota\".",
       errRateLimited()},
      {"429 without bucket or message", core::Error::Of(TooManyRequestsError{"", 7, "", false, ""}),
       "Rate limit exceeded. Wait 7 seconds before retrying. Do not retry more than once without "
       "user approval.",
       errRateLimited()},
      {"status without message", core::Error::Of(HTTPStatusError{503, "503 Service Unavailable"}),
       "API returned error status 503: 503 Service Unavailable", {}},
      {"status with message", core::Error::Of(UpstreamStatusError{409, "it said \"no\""}),
       R"(API returned error status 409: "it said \"no\"")", {}},
      {"argument", core::Error::Of(ArgumentError{"bad type"}), "bad type", {}},
      {"json", core::Error::Of(JSONError{core::Error::New("unexpected end")}),
       "failed to parse JSON response: unexpected end", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.text(), c.wantText);
    if (c.sentinel) {
      // The extra Wrap shows that the sentinel is found through an outer layer, not just on the
      // error itself.
      EXPECT_TRUE(core::is(core::Wrap("API request failed", c.err), c.sentinel));
    }
    // An error may match no sentinel but its own. Cases without one are compared with all three,
    // because an empty error differs from each of them.
    for (const core::Error& other : {errRefused(), errInvalidParams(), errRateLimited()}) {
      if (other != c.sentinel) {
        EXPECT_FALSE(core::is(c.err, other));
      }
    }
  }
}

TEST(UpstreamErrors, TypeLevelMatching) {
  const core::Error a = core::Error::Of(HTTPStatusError{500, "500 Internal Server Error"});
  const core::Error b = core::Error::Of(HTTPStatusError{404, "404 Not Found"});
  const core::Error j1 = core::Error::Of(JSONError{core::Error::New("x")});
  const core::Error j2 = core::Error::Of(JSONError{core::Error::New("y")});
  // Matching goes by payload type and ignores the fields, so a 500 matches a 404. Code that needs
  // the status has to read the payload.
  EXPECT_TRUE(core::is(a, b));
  EXPECT_TRUE(core::is(j1, j2));
  EXPECT_FALSE(core::is(a, j1));
  EXPECT_TRUE(core::is(j1, j1.payload<JSONError>()->Parent));  // the parent stays reachable

  // The flag alone makes this match the deadline sentinel, as no cause is given. The reset below
  // matches through its cause instead.
  const core::Error timeout = core::Error::Of(NetworkError{"Operation timed out", true, {}});
  EXPECT_TRUE(core::is(timeout, core::errDeadlineExceeded()));
  const core::Error reset = core::Error::Of(NetworkError{"Recv failure", false, errConnectionReset()});
  EXPECT_TRUE(core::is(reset, errConnectionReset()));
  EXPECT_FALSE(core::is(reset, core::errDeadlineExceeded()));
  // Timeout() answers for the error held inside the URLError. The extra parentheses are needed
  // because the commas between the braces would otherwise split the macro's argument.
  EXPECT_TRUE((URLError{"Get", "u", timeout}.Timeout()));
  EXPECT_FALSE((URLError{"Get", "u", reset}.Timeout()));
}

TEST(ExtractErrorMessage, KeysInOrder) {
  struct Case {
    const char* body;
    const char* want;
  };
  // An empty string or a number under one key sends the search on to the next key. An object can
  // serve as the message, written as compact JSON with sorted keys and escaped angle brackets. For
  // ErrorMessage the members inside are tried first, and {"code":3} is written whole because none
  // of them fits.
  const Case cases[] = {
      {R"({"messages":"Access restricted","message":"second"})", "Access restricted"},
      {R"({"messages":"","message":"second"})", "second"},
      {R"({"messages":5,"error":"third"})", "third"},
      {R"({"errorMessage":{"b":1,"a":"<x>"}})", R"({"a":"\u003cx\u003e","b":1})"},
      {R"({"ErrorMessage":{"Error":"inner","msg":""}})", "inner"},
      {R"({"ErrorMessage":{"code":3}})", R"({"code":3})"},
      {R"({"ErrorMessage":"plain"})", "plain"},
      {R"({"code":500})", ""},
      // A number is never the message, however large.
      {R"({"messages":1e400,"error":"third"})", "third"},
      {R"({"ErrorMessage":{"msg":123456789012345678901234567890,"Error":"inner"}})", "inner"},
      {R"({"errorMessage":{"code":1e400}})", R"({"code":1e400})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // A double cannot hold 1e400, so the case that expects it back depends on decodeJson keeping
    // the digits of such a number.
    EXPECT_EQ(extractErrorMessage(core::decodeJson(c.body)->as_object()), c.want);
  }
}

TEST(ClassifyQuotaBucket, FirstMatchDecides) {
  struct Case {
    const char* message;
    const char* bucket;
    bool terminal;
  };
  // The match ignores case and shorter periods are tried first: "per minute (monthly plan)" is a
  // minute limit and can be waited out. Month and subscription wordings are terminal, and unknown
  // wording gives an empty bucket.
  const Case cases[] = {
      {"Limit: 10 requests Per Second", "second", false},
      {"too many per minute (monthly plan)", "minute", false},
      {"per hour", "hour", false},
      {"Daily limit reached", "day", false},
      {"per day", "day", false},
      {"Your MONTHLY credits are gone", "month", true},
      {"subscription exhausted", "month", true},
      {"slow down", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto [bucket, terminal] = classifyQuotaBucket(c.message);
    EXPECT_EQ(bucket, c.bucket);
    EXPECT_EQ(terminal, c.terminal);
  }
}

TEST(RedactUpstreamText, CredentialsAndControls) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The spellings of the key name are all rewritten to apiKey, and text that is already masked
  // comes out unchanged. A JSON value without its closing quote is masked to the end of the text.
  // Some literals are split because a letter such as d right after \x7f would be read as another
  // hex digit.
  const Case cases[] = {
      {"query parameter", "bad request: /api?apiKey=s3cr3t&domain=x.com",
       "bad request: /api?apiKey=[REDACTED]&domain=x.com"},
      {"parameter spellings", "api_key=a API-KEY=b apikey=c", "apiKey=[REDACTED] apiKey=[REDACTED] apiKey=[REDACTED]"},
      {"not at a word start", "myapikey=a", "myapikey=a"},
      {"already masked", "apiKey=[REDACTED]&x=1", "apiKey=[REDACTED]&x=1"},
      {"json member", R"({"api_key": "s3cr3t", "x": 1})", R"({"apiKey":"[REDACTED]", "x": 1})"},
      {"json member cut short", R"({"apiKey":"s3cr)", R"({"apiKey":"[REDACTED]")"},
      // The first value swallows the second member's opening quote.
      {"json member after an unterminated one", R"({"api_key":"abc {"api_key": "s3cr3t"})",
       R"({"apiKey":"[REDACTED]""apiKey":"[REDACTED]"})"},
      {"bearer", "header Authorization: bearer abc.DEF-_~+/= end", "header Authorization: Bearer [REDACTED] end"},
      {"controls dropped", "a\tb\nc\x7f" "d\xc2\x85" "e", "abcde"},
      {"invalid bytes and U+FFFD dropped", "a\xff" "b\xef\xbf\xbd" "c", "abc"},
      {"plain text kept", "Domain name is invalid", "Domain name is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redactUpstreamText(c.in), c.want);
  }
}

TEST(SanitizeUpstreamMessage, CutsAt500CodePoints) {
  EXPECT_EQ(sanitizeUpstreamMessage(""), "");
  EXPECT_EQ(sanitizeUpstreamMessage(std::string(500, 'x')), std::string(500, 'x'));
  // The dots come on top of the limit, so a shortened message has 503 characters; exactly 500
  // characters stay as they are.
  EXPECT_EQ(sanitizeUpstreamMessage(std::string(600, 'x')), std::string(500, 'x') + "...");
  std::string wide;
  // Each é takes two bytes, so a limit counted in bytes would keep 250 of them and not 500.
  for (int i = 0; i < 501; ++i) wide += "é";
  std::string want;
  for (int i = 0; i < 500; ++i) want += "é";
  EXPECT_EQ(sanitizeUpstreamMessage(wide), want + "...");
}

TEST(RedactURLError, MasksTheKeyParameter) {
  const core::Error cause = core::Error::New("connection refused");
  const core::Error err = core::Error::Of(
      URLError{"Get", "http://h/api?apiKey=s3cr3t&domainName=x", cause});
  const core::Error redacted = redactURLError(err);
  EXPECT_EQ(redacted.text(), R"(Get "http://h/api?apiKey=[REDACTED]&domainName=x": connection refused)");
  EXPECT_TRUE(core::is(redacted, cause));
  // An error that is not a URLError is handed back as it is, even though its text looks like a key
  // parameter.
  const core::Error other = core::Error::New("apiKey=kept");
  EXPECT_EQ(redactURLError(other), other);
}

TEST(CaptureUnrecognized429, LogsOnlyTheFirstRedacted) {
  std::vector<std::string> lines;
  // The sink writes into a local vector, so it must be taken out again before this test ends.
  core::processLogger().setSinkForTest([&](std::string_view l) { lines.emplace_back(l); });
  detail::resetUnrecognized429CaptureForTest();

  // A classified answer is not logged and does not use up the single capture, since the next call
  // still produces a line.
  captureUnrecognized429("whois", "k3y-s3cr3t", R"({"msg":"per minute"})", "minute");  // classified
  EXPECT_TRUE(lines.empty());
  // The bare key has no parameter name beside it and is found only because it is passed in;
  // apiKey=abc is masked by its form. The newline is dropped.
  captureUnrecognized429("whois", "k3y-s3cr3t", "slow down k3y-s3cr3t\n apiKey=abc", "");
  captureUnrecognized429("dns_lookup", "k3y-s3cr3t", "another wording", "");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            R"(event=upstream_429_unrecognized service="whois" body="slow down [REDACTED] apiKey=[REDACTED]")");

  // Long bodies are cut at 2048 bytes, stepping back to a character boundary
  // (here the two-byte "é" would straddle the cut).
  detail::resetUnrecognized429CaptureForTest();
  // The 1500 NUL bytes must go before the length is measured, or just 547 x would remain. After
  // that, a and 2046 x make 2047 bytes, and the é would fill bytes 2048 and 2049, so the cut moves
  // back to 2047.
  captureUnrecognized429("whois", "", "a" + std::string(1500, '\0') + std::string(2046, 'x') + "é" +
                                          std::string(100, 'y'), "");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], R"(event=upstream_429_unrecognized service="whois" body="a)" +
                          std::string(2046, 'x') + "...\"");
  core::processLogger().setSinkForTest(nullptr);
}

}  // namespace
}  // namespace velloran::upstream
