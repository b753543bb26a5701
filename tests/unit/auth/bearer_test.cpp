// Bearer extraction: raw keys, access tokens through a decoder, refusals.
#include <gtest/gtest.h>

#include "auth/bearer.hpp"
#include "oauth2/errors.hpp"

namespace velloran::auth {
namespace {

// The too-long and too-short cases cut pieces out of this key. Lengths are counted in bytes: the
// tab case is 20 + 1 + 19 = 40, and the no-break space, two bytes in UTF-8, gives 20 + 2 + 18 =
// 40.
const std::string kKey = "0123456789abcdef0123456789abcdef0123";  // 36 bytes

// A decoder that knows four sealed tokens and calls anything else "not a
// sealed token" (so the text is judged as a raw key).
core::Result<std::string> decode(std::string_view t) {
  if (t == "sealed-good") return std::string(kKey);
  if (t == "sealed-short") return std::string("short");
  // The text is 36 + 2 + 15 = 53 bytes, longer than a good key, so the expected refusal comes from
  // the characters and not from the length.
  if (t == "sealed-crlf") return kKey + "\r\nX-Injected: yes";
  // The sentinel sits inside a wrapper, so the extractor has to search the error chain to see that
  // this token was recognised and refused.
  if (t == "sealed-expired") return core::Wrap("open access token", oauth2::errEnvelopeRejected());
  // A plain error makes the extractor fall back to the raw key rules. The last case needs this:
  // kKey ends up here and is still accepted with "length=36".
  return core::Error::New("not a sealed token");
}

TEST(ExtractTokenWithDecoder, RawKeysAndAccessTokens) {
  struct Case {
    const char* name;
    bool withDecoder;
    std::string header;
    bool ok;
    // A refused access token leaves code empty and is told apart by its invalid text alone;
    // refused raw keys carry a code.
    std::string token, invalid, valid, code;
  };
  const Case cases[] = {
      {"absent", false, "", false, "", "", "", "missing_api_key"},
      {"raw", false, kKey, true, kKey, "", "length=36", ""},
      {"bearer", false, "Bearer " + kKey, true, kKey, "", "length=36", ""},
      {"BEARER with blanks", false, "  BEARER   " + kKey + "  ", true, kKey, "", "length=36", ""},
      {"bearer lower", false, "bearer " + kKey, true, kKey, "", "length=36", ""},
      {"31 bytes", false, "Bearer " + kKey.substr(0, 31), false, "", "length=31", "", "malformed_api_key"},
      {"tab inside", false, "Bearer " + kKey.substr(0, 20) + "\t" + kKey.substr(0, 19), false, "", "length=40", "",
       "malformed_api_key"},
      {"no-break space inside", false, kKey.substr(0, 20) + "\xC2\xA0" + kKey.substr(0, 18), false, "", "length=40", "",
       "malformed_api_key"},
      {"blank only", false, "   ", false, "", "length=0", "", "malformed_api_key"},
      {"valid access token", true, "Bearer sealed-good", true, kKey, "",
       "oauth2 access token validated (API key extracted from wrapped token)", ""},
      {"embedded key too short", true, "Bearer sealed-short", false, "",
       "oauth2 envelope rejected (embedded key too short)", "", ""},
      {"rejected envelope", true, "Bearer sealed-expired", false, "", "oauth2 envelope rejected", "", ""},
      // The key inside would become an upstream header: CR/LF must not pass.
      {"embedded key with CR/LF", true, "Bearer sealed-crlf", false, "",
       "oauth2 envelope rejected (embedded key contains whitespace/control characters)", "", ""},
      {"raw key beside a decoder", true, "Bearer " + kKey, true, kKey, "", "length=36", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With withDecoder false the extractor gets a null decoder, so the text is judged as a raw key
    // straight away.
    const ExtractionResult r = ExtractTokenWithDecoder(c.header, c.withDecoder ? AccessTokenDecoder(decode) : nullptr);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.token, c.token);
    EXPECT_EQ(r.invalidReason, c.invalid);
    EXPECT_EQ(r.validReason, c.valid);
    EXPECT_EQ(r.errorCode, c.code);
  }
}

TEST(UnauthorizedResponse, InvalidTokenWithIssuer) {
  const UnauthorizedResponse r = unauthorizedResponse(" https://mcp.example.com/ ", "");
  // ASSERT stops the test here on a wrong count, before headers[0] is read.
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[0].first, "WWW-Authenticate");
  // The two literals join into one, so the body must match byte for byte, final newline included.
  EXPECT_EQ(r.body,
            R"({"error":"invalid_token","error_description":"This MCP server requires an API token in the Authorization header to work. Please add the token to the Authorization header and try again."})"
            "\n");
}

}  // namespace
}  // namespace velloran::auth
