// Bearer extraction: raw keys, access tokens through a decoder, refusals.
#include <gtest/gtest.h>

#include "auth/token.hpp"
#include "oauth2/errors.hpp"

namespace velloran::auth {
namespace {

// The cases build on its length: substr(0, 31) makes a key that is refused as too short, and the
// pieces around the tab and the no-break space add up to 40 bytes, so those two fail on their
// content.
const std::string kKey = "0123456789abcdef0123456789abcdef0123";  // 36 bytes

TEST(ExtractTokenWithDecoder, RawKeys) {
  struct Case {
    const char* name;
    std::string header;
    bool ok;
    std::string token, invalid, valid, code;
  };
  // An empty header and one of blanks only are different refusals: the first is missing_api_key
  // without a reason, the second is trimmed to "length=0" and is malformed_api_key.
  const Case cases[] = {
      {"absent", "", false, "", "", "", "missing_api_key"},
      {"raw", kKey, true, kKey, "", "length=36", ""},
      {"bearer", "Bearer " + kKey, true, kKey, "", "length=36", ""},
      {"BEARER with blanks", "  BEARER   " + kKey + "  ", true, kKey, "", "length=36", ""},
      {"bearer lower", "bearer " + kKey, true, kKey, "", "length=36", ""},
      {"31 bytes", "Bearer " + kKey.substr(0, 31), false, "", "length=31", "", "malformed_api_key"},
      {"tab inside", "Bearer " + kKey.substr(0, 20) + "\t" + kKey.substr(0, 19), false, "", "length=40", "",
       "malformed_api_key"},
      {"no-break space inside", kKey.substr(0, 20) + "\xC2\xA0" + kKey.substr(0, 18), false, "", "length=40", "",
       "malformed_api_key"},
      {"blank only", "   ", false, "", "length=0", "", "malformed_api_key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a decoder no text can count as an access token, so the raw key rules alone decide.
    const ExtractionResult r = ExtractTokenWithDecoder(c.header, nullptr);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.token, c.token);
    EXPECT_EQ(r.invalidReason, c.invalid);
    EXPECT_EQ(r.validReason, c.valid);
    EXPECT_EQ(r.errorCode, c.code);
  }
}

TEST(ExtractTokenWithDecoder, AccessTokens) {
  // Two kinds of failure matter here. An error that wraps errEnvelopeRejected ends the extraction
  // as a refusal, while any other error, as for a raw key, sends the text on to the raw key check.
  const AccessTokenDecoder decoder = [](std::string_view t) -> core::Result<std::string> {
    if (t == "sealed-good") return std::string(kKey);
    // Decoding succeeds here, yet the 5-byte key inside is still refused: an embedded key is
    // checked again after it is unwrapped.
    if (t == "sealed-short") return std::string("short");
    if (t == "sealed-expired") return core::Wrap("open access token", oauth2::errEnvelopeRejected());
    return core::Error::New("not a sealed token");
  };
  struct Case {
    const char* name;
    std::string header;
    bool ok;
    std::string token, invalid, valid;
  };
  const Case cases[] = {
      {"valid access token", "Bearer sealed-good", true, kKey, "",
       "oauth2 access token validated (API key extracted from wrapped token)"},
      {"embedded key too short", "Bearer sealed-short", false, "", "oauth2 envelope rejected (embedded key too short)",
       ""},
      {"rejected envelope", "Bearer sealed-expired", false, "", "oauth2 envelope rejected", ""},
      {"raw key still works", "Bearer " + kKey, true, kKey, "", "length=36"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExtractionResult r = ExtractTokenWithDecoder(c.header, decoder);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.token, c.token);
    EXPECT_EQ(r.invalidReason, c.invalid);
    EXPECT_EQ(r.validReason, c.valid);
    // The code stays empty for the refused tokens too, so a caller has to look at ok and not at
    // errorCode to notice them.
    EXPECT_EQ(r.errorCode, "");
  }
}

TEST(UnauthorizedResponse, InvalidTokenWithIssuer) {
  const UnauthorizedResponse r = unauthorizedResponse(" https://mcp.example.com/ ", "");
  // The count is asserted first because the next check indexes into the list.
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[0].first, "WWW-Authenticate");
  EXPECT_EQ(r.body,
            R"({"error":"invalid_token","error_description":"This MCP server requires an API token in the Authorization header to work. Please add the token to the Authorization header and try again."})"
            "\n");
}

}  // namespace
}  // namespace velloran::auth
