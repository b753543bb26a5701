// File: oauth2/crypto.hpp
//
// The sealed envelopes of the OAuth2 facade. Every authorization code, access
// token and refresh token is its claims (the user's API key among them) as
// JSON, encrypted with AES-256-GCM under a key derived from the configured
// secret (HKDF-SHA256 with the sealing label): any instance with the same
// secret opens it, nothing is stored, and a token that was altered does not
// open. Tokens sealed by the previous release, under the plain SHA-256 of the
// secret, still open for one release (see NewCodec).
//
//   auto codec = oauth2::NewCodec(cfg.EncryptionKey);
//   auto sealed = codec->Encrypt(claims);         // "mcpv1.<base64url>"
//   oauth2::TokenClaims back;
//   if (auto err = codec->Decrypt("at_" + *sealed, back)) ...;
//
// NOTE: the kind prefix ("ac_", "at_", "rt_") is informative only; the kind is
// the "typ" claim.
#pragma once

#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace velloran::oauth2 {

inline constexpr std::string_view kTypeAuthorizationCode = "authorization_code";
inline constexpr std::string_view kTypeAccessToken = "access_token";
inline constexpr std::string_view kTypeRefreshToken = "refresh_token";

inline constexpr std::string_view kPrefixCode = "ac_";
inline constexpr std::string_view kPrefixAccess = "at_";
inline constexpr std::string_view kPrefixRefresh = "rt_";
inline constexpr std::string_view kEnvelopeVersion = "mcpv1.";

// TokenClaims: what a sealed token says, in the order of its JSON keys.
struct TokenClaims {
  std::string Type;                 // "typ"
  std::string Issuer;               // "iss"
  std::string ClientID;             // "client_id", omitted when empty
  std::string RedirectURI;          // "redirect_uri" (codes), omitted when empty
  std::string Scope;                // "scope", omitted when empty
  std::string APIKey;               // "api_key", omitted when empty
  std::string CodeChallenge;        // "code_challenge" (codes), omitted when empty
  std::string CodeChallengeMethod;  // "code_challenge_method" (codes), omitted when empty
  std::string ClientFamily;         // "cf" (access and refresh tokens), omitted when empty
  // "resource": the MCP endpoint the code or token is bound to; a token
  // without one (made before resource indicators) is bound to this server's.
  std::string Resource;
  std::string FamilyID;             // "fid" (refresh tokens): the sign-in it descends from
  core::WallTime IssuedAt{};        // "iat", RFC 3339 with fraction, UTC
  core::WallTime ExpiresAt{};       // "exp"; the zero time means "never set"
  core::WallTime FamilyStart{};     // "auth_time" (refresh tokens): that first sign-in; omitted when zero

  bool operator==(const TokenClaims&) const = default;
};

// errTokenExpired(): "token expired". Decrypt still fills the claims.
const core::Error& errTokenExpired();
// errInvalidTokenPayload(): "invalid token payload": the envelope opened but
// its content is not claims. Decrypt fills what it could read.
const core::Error& errInvalidTokenPayload();

// marshalClaims(): the compact JSON of the claims, keys in field order.
std::string marshalClaims(const TokenClaims& c);
// unmarshalClaims(): the claims of that JSON; errInvalidTokenPayload() when
// it is not a JSON object of them.
core::Error unmarshalClaims(std::string_view json, TokenClaims& out);

// stripKindPrefix(): the text trimmed, without a leading "at_", then "rt_",
// then "ac_" (each at most once, in that order).
std::string_view stripKindPrefix(std::string_view text);

// Codec: AES-256-GCM with a 12-byte random nonce and a 16-byte tag. Immutable;
// Encrypt and Decrypt are safe from any thread.
class Codec {
 public:
  // Codec::Encrypt(): "mcpv1." + base64url (no padding) of nonce || ciphertext || tag.
  core::Result<std::string> Encrypt(const TokenClaims& claims) const;

  // Codec::Decrypt(): the claims of a sealed token, with or without its kind
  // prefix and surrounding blanks, opened with the current key, else with the
  // previous release's. Errors, in the order checked: "invalid
  // token format", "invalid token encoding", "invalid token length",
  // "invalid token" (wrong key, altered), errInvalidTokenPayload(),
  // errTokenExpired().
  core::Error Decrypt(std::string_view text, TokenClaims& out) const;

 private:
  friend core::Result<Codec> NewCodec(std::string_view secret, const core::Clock& clock);
  Codec(std::string key, std::string legacyKey, const core::Clock& clock)
      : key_(std::move(key)), legacyKey_(std::move(legacyKey)), clock_(&clock) {}

  std::string key_;        // HKDF-SHA256 of the trimmed secret, kTokenSealingLabel; never logged
  std::string legacyKey_;  // SHA-256 of the trimmed secret: opens the previous release's tokens
  const core::Clock* clock_;
};

// kTokenSealingLabel: the HKDF label of the sealing key; the page-token key
// has its own (pagination/page_token_key.hpp), so one secret gives unrelated keys.
inline constexpr std::string_view kTokenSealingLabel = "velloran-mcp oauth2 token sealing v1";

// NewCodec(): the codec of `secret` (trimmed): it seals with the HKDF key and
// opens with it or, until the next release drops it, with the SHA-256 of the
// secret that the previous release sealed with, so an upgrade signs nobody
// out. `clock` decides expiry and must outlive the codec.
core::Result<Codec> NewCodec(std::string_view secret, const core::Clock& clock = core::systemClock());

// decodeAccessToken(): the API key inside an access token issued by
// `issuer` for `resource` (canonical, see oauth2/resource.hpp; a token that
// names none is for it). A sealed token (a text whose envelope carries the
// version tag) that does not open, has expired or has an unreadable payload,
// another kind, another issuer, another resource, or no key inside: an error
// wrapping errEnvelopeRejected(). A text that is no sealed token at all: an
// error that does not, so the caller judges it as a raw API key.
core::Result<std::string> decodeAccessToken(const Codec& codec, std::string_view issuer, std::string_view resource,
                                            std::string_view text);

// clientFamilyOf(): the client family inside a valid access token, else "".
std::string clientFamilyOf(const Codec& codec, std::string_view text);

}  // namespace velloran::oauth2
