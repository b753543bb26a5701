/*
 * Exercises the sealed tokens: claims are written as JSON, encrypted into a text that starts with
 * a version tag, and opened again by a Codec. On top of that, decodeAccessToken returns the API
 * key inside only when kind, issuer, resource and expiry all fit. The fixture's codec runs on a
 * fake clock, so a token expires only when a test moves the time. Running through the tests is one
 * distinction: text with the tag is a sealed token and is refused if it fails, while text without
 * it may still be judged as a raw key.
 */
#include "oauth2/crypto.hpp"

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/strings.hpp"
#include "oauth2/errors.hpp"

namespace velloran::oauth2 {
namespace {

using namespace std::chrono_literals;

// The blanks at both ends matter: keys are derived from the trimmed secret, and the tests that
// build keys by hand have to trim it too.
const std::string kSecret = "  an encryption secret of more than 32 chars  ";
// Serves both as the API key sealed inside tokens and as an example of text that carries no
// envelope tag.
const std::string kCryptoKey = "sim-key-0123456789abcdef0123456789abcdef";
const std::string kMCP = "https://mcp.example.com/mcp";

// Resource stays empty, which decodeAccessToken accepts; the tests that need one set it
// themselves.
TokenClaims accessClaims(core::WallTime now) {
  TokenClaims c;
  c.Type = std::string(kTypeAccessToken);
  c.Issuer = "https://mcp.example.com";
  c.ClientID = "mcp-client-1";
  c.Scope = "mcp";
  c.APIKey = kCryptoKey;
  c.ClientFamily = "claude";
  c.IssuedAt = now + 123456789ns;  // a fraction of a second survives the trip
  c.ExpiresAt = c.IssuedAt + 10min;
  return c;
}

struct Fixture : ::testing::Test {
  core::FakeClock clock;
  // Must stay below clock: members are built in the order they are declared, and the codec is made
  // with that clock.
  Codec codec = *NewCodec(kSecret, clock);
};

TEST_F(Fixture, RoundTripKeepsEveryClaim) {
  const TokenClaims in = accessClaims(clock.now());
  auto sealed = codec.Encrypt(in);
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_TRUE(sealed->starts_with("mcpv1."));
  EXPECT_EQ(sealed->find(kCryptoKey), std::string::npos);
  // With or without its kind prefix, with blanks around it: the same claims.
  for (const std::string& text : {*sealed, "at_" + *sealed, "  at_" + *sealed + "\n"}) {
    TokenClaims out;
    // Decrypt returns an error that tests false when there is none, so ASSERT_FALSE means the
    // token opened.
    ASSERT_FALSE(codec.Decrypt(text, out));
    EXPECT_EQ(out, in);
  }
  // A fresh nonce per token.
  EXPECT_NE(*codec.Encrypt(in), *sealed);
}

// Pins the exact JSON text. Half a second is written as .5 without trailing zeros, a whole second
// has no fraction, and 120 seconds after 22:13:20 gives 22:15:20. Unset fields leave no trace:
// resource, fid and auth_time appear only after they are set below, each in its fixed place.
TEST_F(Fixture, ClaimsJsonKeepsFieldOrderAndOmitsEmpty) {
  TokenClaims c;
  c.Type = "authorization_code";
  c.Issuer = "https://i";
  c.CodeChallengeMethod = "S256";
  c.IssuedAt = core::WallTime(std::chrono::seconds(1'700'000'000)) + 500ms;
  c.ExpiresAt = core::WallTime(std::chrono::seconds(1'700'000'120));
  EXPECT_EQ(marshalClaims(c),
            R"({"typ":"authorization_code","iss":"https://i","code_challenge_method":"S256",)"
            R"("iat":"2023-11-14T22:13:20.5Z","exp":"2023-11-14T22:15:20Z"})");
  c.Resource = "https://i/mcp";
  c.FamilyID = "f1";
  c.FamilyStart = c.ExpiresAt;
  EXPECT_EQ(marshalClaims(c),
            R"({"typ":"authorization_code","iss":"https://i","code_challenge_method":"S256",)"
            R"("resource":"https://i/mcp","fid":"f1",)"
            R"("iat":"2023-11-14T22:13:20.5Z","exp":"2023-11-14T22:15:20Z","auth_time":"2023-11-14T22:15:20Z"})");
}

// The sealing key is HKDF of the secret with its own label; tokens sealed by
// the previous release under the plain SHA-256 of the secret still open, and
// new tokens never open under that old key.
TEST_F(Fixture, KeySeparationWithOneReleaseFallback) {
  const TokenClaims in = accessClaims(clock.now());
  const std::string oldKey = core::sha256(core::trimSpace(kSecret));
  // Sealed by hand because Encrypt uses the derived key and cannot produce a token under the old
  // one.
  auto oldSealed = core::aesGcmSeal(oldKey, marshalClaims(in));
  ASSERT_TRUE(oldSealed);
  TokenClaims out;
  ASSERT_FALSE(codec.Decrypt("at_mcpv1." + core::base64Encode(*oldSealed, core::Base64::RawUrl), out));
  EXPECT_EQ(out, in);

  const std::string fresh = *codec.Encrypt(in);
  // Strips the version tag and undoes the base64url, leaving the raw sealed bytes, so each key can
  // be tried directly without the codec's fallback.
  auto raw = core::base64Decode(std::string_view(fresh).substr(kEnvelopeVersion.size()), core::Base64::RawUrl);
  ASSERT_TRUE(raw);
  EXPECT_FALSE(core::aesGcmOpen(oldKey, *raw));
  auto newKey = core::hkdfSha256(core::trimSpace(kSecret), kTokenSealingLabel);
  ASSERT_TRUE(newKey);
  EXPECT_TRUE(core::aesGcmOpen(*newKey, *raw));
}

// tamper(): the envelope with one byte of its sealed body changed, or cut short.
std::string tamper(const std::string& sealed, std::size_t at, bool cut = false) {
  // 6 is the length of "mcpv1.". From here on, at counts decoded bytes, not characters of the
  // text.
  auto raw = *core::base64Decode(std::string_view(sealed).substr(6), core::Base64::RawUrl);
  if (cut) {
    raw.resize(at);
  } else {
    // Flipping one bit guarantees a different byte, whatever was there before.
    raw[at] ^= 0x01;
  }
  return "mcpv1." + core::base64Encode(raw, core::Base64::RawUrl);
}

// The offsets pick the part to damage: 0 is in the 12-byte nonce and 20 lies beyond it in the
// ciphertext. Four base64 characters hold three bytes, so size * 3 / 4 overshoots the body by 4 or
// 5 because of the tag's characters; minus 8, it lands 3 or 4 bytes from the end, inside the
// authentication tag. Any such change gives the same "invalid token", without saying which part
// was wrong.
TEST_F(Fixture, RefusalTable) {
  const std::string sealed = *codec.Encrypt(accessClaims(clock.now()));
  Codec other = *NewCodec("another secret, also long enough for the codec", clock);
  const struct {
    const char* name;
    std::string text;
    const Codec* codec;
    std::string want;
    bool sealedTag;  // carries the envelope's tag: refused outright, never a raw key
  } cases[] = {
      {"no version tag", kCryptoKey, &codec, "invalid token format", false},
      {"access prefix on a raw key", "at_" + kCryptoKey, &codec, "invalid token format", false},
      {"not base64url", "mcpv1.abc+def/", &codec, "invalid token encoding", true},
      {"only a nonce", "mcpv1." + core::base64Encode(std::string(12, 'n'), core::Base64::RawUrl), &codec,
       "invalid token length", true},
      {"truncated", tamper(sealed, 40, true), &codec, "invalid token", true},
      {"truncated text", sealed.substr(0, sealed.size() - 1), &codec, "invalid token encoding", true},
      {"nonce byte altered", tamper(sealed, 0), &codec, "invalid token", true},
      {"ciphertext byte altered", tamper(sealed, 20), &codec, "invalid token", true},
      {"tag byte altered", tamper(sealed, sealed.size() * 3 / 4 - 8), &codec, "invalid token", true},
      {"another deployment's key", sealed, &other, "invalid token", true},
      {"forged with its kind prefix", "at_mcpv1." + std::string(64, 'A'), &codec, "invalid token", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenClaims out;
    const core::Error err = c.codec->Decrypt(c.text, out);
    EXPECT_EQ(err.text(), c.want);
    // A text with the envelope's tag is a sealed token the HTTP layer
    // refuses, whether or not it opens; only one without is judged as a
    // raw key.
    auto key = decodeAccessToken(*c.codec, "https://mcp.example.com", kMCP, c.text);
    ASSERT_FALSE(key);
    EXPECT_EQ(core::is(key.error(), errEnvelopeRejected()), c.sealedTag);
    // The wrapper's prefix is added only for text with the envelope tag; without it the codec's
    // own message comes through unchanged.
    EXPECT_EQ(key.error().text(), c.sealedTag ? "oauth2 envelope rejected: " + c.want : c.want);
  }
}

TEST_F(Fixture, ExpiredTokenIsRejectedButReadable) {
  const std::string sealed = "at_" + *codec.Encrypt(accessClaims(clock.now()));
  // Expiry lies 10 minutes after an issue time that is itself a fraction of a second past now, so
  // a full extra second is needed to get beyond it.
  clock.advance(10min + 1s);
  TokenClaims out;
  const core::Error err = codec.Decrypt(sealed, out);
  EXPECT_TRUE(core::is(err, errTokenExpired()));
  EXPECT_EQ(out.Type, "access_token");  // the caller can still tell the kind

  auto key = decodeAccessToken(codec, "https://mcp.example.com", kMCP, sealed);
  ASSERT_FALSE(key);
  // Both checks hold for the same error: the rejection wraps its cause, so a caller can test for
  // either one.
  EXPECT_TRUE(core::is(key.error(), errEnvelopeRejected()));
  EXPECT_TRUE(core::is(key.error(), errTokenExpired()));
  EXPECT_EQ(key.error().text(), "oauth2 envelope rejected: token expired");
  EXPECT_EQ(clientFamilyOf(codec, sealed), "");
}

// Every set of claims is sealed with the right key and opens without trouble, so only the check of
// the claims can refuse it. Each differs from a good token in one claim.
TEST_F(Fixture, DecodeAccessTokenRefusesOtherKindsIssuersAndEmptyKeys) {
  TokenClaims refresh = accessClaims(clock.now());
  refresh.Type = std::string(kTypeRefreshToken);
  TokenClaims otherIssuer = accessClaims(clock.now());
  otherIssuer.Issuer = "https://elsewhere.example.com";
  TokenClaims noKey = accessClaims(clock.now());
  noKey.APIKey.clear();
  TokenClaims otherResource = accessClaims(clock.now());
  otherResource.Resource = "https://other.example.com/mcp";
  TokenClaims otherPath = accessClaims(clock.now());
  otherPath.Resource = "https://mcp.example.com/other";
  const struct {
    const char* name;
    TokenClaims claims;
    const char* want;
  } cases[] = {
      {"refresh token", refresh, "oauth2 envelope rejected: unexpected token type: refresh_token"},
      {"other issuer", otherIssuer, "oauth2 envelope rejected: unexpected token issuer"},
      {"no key", noKey, "oauth2 envelope rejected: missing api key in token"},
      {"another server's resource", otherResource, "oauth2 envelope rejected: token is for another resource"},
      {"another path of this host", otherPath, "oauth2 envelope rejected: token is for another resource"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = decodeAccessToken(codec, "https://mcp.example.com", kMCP, *codec.Encrypt(c.claims));
    ASSERT_FALSE(key);
    EXPECT_TRUE(core::is(key.error(), errEnvelopeRejected()));
    EXPECT_EQ(key.error().text(), c.want);
  }
  const std::string good = *codec.Encrypt(accessClaims(clock.now()));
  EXPECT_EQ(*decodeAccessToken(codec, "https://mcp.example.com", kMCP, good), kCryptoKey);
  // This server's endpoint, however written, is this server's.
  TokenClaims mine = accessClaims(clock.now());
  // The comparison ignores the case of scheme and host, the default port 443 and a trailing slash;
  // the path itself still counts, as the "another path" row shows.
  mine.Resource = "HTTPS://MCP.Example.com:443/mcp/";
  EXPECT_EQ(*decodeAccessToken(codec, "https://mcp.example.com", kMCP, *codec.Encrypt(mine)), kCryptoKey);
  EXPECT_EQ(clientFamilyOf(codec, good), "claude");
}

TEST_F(Fixture, UnreadablePayloadIsRejected) {
  // Sealed under the right key, but not claims: refused, never taken as a raw key.
  const std::string key = core::sha256(core::trimSpace(kSecret));
  // In turn: JSON that is not an object, a claim of the wrong type, a time that cannot be parsed,
  // and no JSON at all. All four give the same error.
  for (const char* plain : {"[]", R"({"typ":5})", R"({"typ":"access_token","exp":"yesterday"})", "not json"}) {
    SCOPED_TRACE(plain);
    // Sealed directly, since Encrypt takes claims and could not produce such contents. The key is
    // the plain SHA-256 one, which the codec still opens as its fallback.
    auto sealed = core::aesGcmSeal(key, plain);
    const std::string text = "mcpv1." + core::base64Encode(*sealed, core::Base64::RawUrl);
    TokenClaims out;
    EXPECT_TRUE(core::is(codec.Decrypt(text, out), errInvalidTokenPayload()));
    auto decoded = decodeAccessToken(codec, "https://mcp.example.com", kMCP, text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().text(), "oauth2 envelope rejected: invalid token payload");
  }
}

}  // namespace
}  // namespace velloran::oauth2
