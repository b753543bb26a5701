/*
 * Seals token claims into text and opens them again. Encrypt runs marshalClaims, encrypts the JSON
 * under a fresh nonce and puts the version tag in front; Decrypt undoes these steps in reverse and
 * checks expiry last. decodeAccessToken and clientFamilyOf build on Decrypt and add the checks
 * specific to access tokens. Two field tables drive both writing and reading, so the JSON keys of
 * the two directions cannot drift apart. A Codec holds only keys and a clock pointer and keeps no
 * record of issued tokens.
 */
#include "oauth2/crypto.hpp"

#include <boost/json/value.hpp>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/json_decode.hpp"
#include "core/json_writer.hpp"
#include "core/no_destructor.hpp"
#include "core/rfc3339.hpp"
#include "core/strings.hpp"
#include "oauth2/errors.hpp"
#include "oauth2/resource.hpp"

namespace velloran::oauth2 {

namespace {

// The zero time as JSON writes it; it reads back as "never set".
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

std::string timeText(core::WallTime t) {
  return t == core::WallTime{} ? std::string(kZeroTime) : core::formatRFC3339NanoUTC(t);
}

// Fields of TokenClaims by JSON key, in order; `omitEmpty` for the optional ones.
struct StringField {
  // Each row ties a JSON key to a member of TokenClaims through a member pointer. A string claim
  // added to the struct needs a row here, or it is neither sealed nor read back.
  std::string_view key;
  std::string TokenClaims::*member;
  bool omitEmpty;
};
constexpr StringField kStringFields[] = {
    {"typ", &TokenClaims::Type, false},
    {"iss", &TokenClaims::Issuer, false},
    {"client_id", &TokenClaims::ClientID, true},
    {"redirect_uri", &TokenClaims::RedirectURI, true},
    {"scope", &TokenClaims::Scope, true},
    {"api_key", &TokenClaims::APIKey, true},
    {"code_challenge", &TokenClaims::CodeChallenge, true},
    {"code_challenge_method", &TokenClaims::CodeChallengeMethod, true},
    {"cf", &TokenClaims::ClientFamily, true},
    {"resource", &TokenClaims::Resource, true},
    {"fid", &TokenClaims::FamilyID, true},
};
struct TimeField {
  std::string_view key;
  core::WallTime TokenClaims::*member;
  bool omitZero;
};
// iat and exp are written even when unset, as kZeroTime; an unset auth_time is left out.
constexpr TimeField kTimeFields[] = {{"iat", &TokenClaims::IssuedAt, false},
                                     {"exp", &TokenClaims::ExpiresAt, false},
                                     {"auth_time", &TokenClaims::FamilyStart, true}};

core::Error fail(std::string_view text) { return core::Error::New(std::string(text)); }

}  // namespace

const core::Error& errTokenExpired() {
  // A function-local static is initialised once, even with several threads calling, and each call
  // returns the same object.
  static const core::NoDestructor<core::Error> err(core::Error::New("token expired"));
  return *err;
}

const core::Error& errInvalidTokenPayload() {
  static const core::NoDestructor<core::Error> err(core::Error::New("invalid token payload"));
  return *err;
}

std::string marshalClaims(const TokenClaims& c) {
  std::string out;
  core::JsonWriter w(out);
  w.beginObject();
  for (const StringField& f : kStringFields) {
    const std::string& v = c.*f.member;
    if (f.omitEmpty && v.empty()) continue;
    w.key(f.key).string(v);
  }
  for (const TimeField& f : kTimeFields) {
    if (f.omitZero && c.*f.member == core::WallTime{}) continue;
    w.key(f.key).string(timeText(c.*f.member));
  }
  w.endObject();
  return out;
}

// A bad field records the error and the loop goes on, so the remaining claims are still filled in.
// Missing and null keys leave the member as it was, so pass a fresh TokenClaims to avoid keeping
// old values.
core::Error unmarshalClaims(std::string_view json, TokenClaims& out) {
  auto doc = core::decodeJson(json);
  if (!doc || !doc->is_object()) return errInvalidTokenPayload();
  const boost::json::object& obj = doc->get_object();
  core::Error err;
  for (const StringField& f : kStringFields) {
    const auto* v = obj.if_contains(f.key);
    if (v == nullptr || v->is_null()) continue;
    // A value can have the string kind and still stand for a number; isExactNumber picks those out
    // so that they are refused as text claims.
    if (!v->is_string() || core::isExactNumber(*v)) {
      err = errInvalidTokenPayload();
      continue;
    }
    out.*f.member = std::string(v->get_string());
  }
  for (const TimeField& f : kTimeFields) {
    const auto* v = obj.if_contains(f.key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) {
      err = errInvalidTokenPayload();
      continue;
    }
    const std::string_view text = v->get_string();
    // Skipping leaves the member untouched, which in fresh claims is the zero time that Decrypt
    // reads as no expiry.
    if (text == kZeroTime) continue;
    auto t = core::parseRFC3339(text);
    if (!t) {
      err = errInvalidTokenPayload();
      continue;
    }
    out.*f.member = *t;
  }
  return err;
}

// The order matters for stacked prefixes: "at_rt_x" becomes "x", while "rt_at_x" becomes "at_x",
// because the "at_" step has already passed. The result is a view into the caller's text and must
// not outlive it.
std::string_view stripKindPrefix(std::string_view text) {
  text = core::trimSpace(text);
  for (std::string_view prefix : {kPrefixAccess, kPrefixRefresh, kPrefixCode}) {
    if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  }
  return text;
}

core::Result<Codec> NewCodec(std::string_view secret, const core::Clock& clock) {
  // Both keys are the 32 bytes AES-256 needs; the cipher itself is set up
  // per call by the seal and open helpers.
  const std::string_view trimmed = core::trimSpace(secret);
  // Both keys come from the trimmed secret, so a stray newline around the configured value does
  // not change which tokens open.
  auto key = core::hkdfSha256(trimmed, kTokenSealingLabel);
  if (!key) return core::Wrap("derive token sealing key", key.error());
  return Codec(std::move(*key), core::sha256(trimmed), clock);
}

core::Result<std::string> Codec::Encrypt(const TokenClaims& claims) const {
  const std::string json = marshalClaims(claims);
  // GCM must not see the same nonce twice under one key, so each call draws a new one. Equal
  // claims therefore seal to different texts.
  auto nonce = core::randomBytes(core::kGcmNonceSize);
  if (!nonce) return core::Wrap("generate nonce", nonce.error());
  // Sealing uses key_ alone; legacyKey_ serves only for opening, so no new token depends on it.
  auto sealed = core::aesGcmSealWithNonce(key_, *nonce, json);
  if (!sealed) return core::Wrap("seal token claims", sealed.error());
  return std::string(kEnvelopeVersion) + core::base64Encode(*sealed, core::Base64::RawUrl);
}

core::Error Codec::Decrypt(std::string_view text, TokenClaims& out) const {
  text = stripKindPrefix(text);
  if (!text.starts_with(kEnvelopeVersion)) return fail("invalid token format");
  auto raw = core::base64Decode(text.substr(kEnvelopeVersion.size()), core::Base64::RawUrl);
  if (!raw) return fail("invalid token encoding");
  // Something must follow the nonce: 12 bytes are refused here, and 13 go on to the cipher, which
  // verifies the tag.
  if (raw->size() <= core::kGcmNonceSize) return fail("invalid token length");
  auto plain = core::aesGcmOpen(key_, *raw);
  // Sealed by the previous release: still opens until the next one.
  if (!plain) plain = core::aesGcmOpen(legacyKey_, *raw);
  if (!plain) return fail("invalid token");
  // Read into a local and then moved out, so values the caller had in out do not mix with the
  // token's. Failures before this point leave out untouched; a payload error or an expiry still
  // replaces it.
  TokenClaims claims;
  core::Error err = unmarshalClaims(*plain, claims);
  out = std::move(claims);
  if (err) return err;
  // The comparison is strict: a token expiring at 12:00:00 still opens at exactly that instant. A
  // payload error is returned before this test, so it hides an expiry.
  if (out.ExpiresAt != core::WallTime{} && clock_->now() > out.ExpiresAt) return errTokenExpired();
  return {};
}

core::Result<std::string> decodeAccessToken(const Codec& codec, std::string_view issuer, std::string_view resource,
                                            std::string_view text) {
  const core::Error& rejected = errEnvelopeRejected();
  TokenClaims claims;
  if (core::Error err = codec.Decrypt(text, claims)) {
    // A text with the envelope's version tag is a sealed token, whether or
    // not it opens here: one that does not (altered, forged, sealed under
    // another secret) is refused, never passed on as if it were a raw key.
    if (core::is(err, errTokenExpired()) || core::is(err, errInvalidTokenPayload()) ||
        stripKindPrefix(text).starts_with(kEnvelopeVersion)) {
      // Both errors are joined, so a caller can test for the general rejection or for the
      // particular cause.
      return core::Error::Join(rejected.text() + ": " + err.text(), {rejected, err});
    }
    return err;
  }
  // The prefix was stripped without being compared, so this claim is what keeps a refresh token
  // presented as "at_..." from being accepted.
  if (claims.Type != kTypeAccessToken) {
    return core::WrapText(rejected.text() + ": unexpected token type: " + claims.Type, rejected);
  }
  // A deployment that shares the secret but not the issuer has its own tokens.
  if (claims.Issuer != issuer) return core::WrapText(rejected.text() + ": unexpected token issuer", rejected);
  // A token bound to another MCP endpoint (RFC 8707) is not for this one.
  if (!claims.Resource.empty()) {
    // Only the claim is brought to canonical form here; resource is compared as given. A claim
    // that cannot be made canonical counts as another resource.
    auto bound = canonicalResource(claims.Resource);
    if (!bound || *bound != resource) {
      return core::WrapText(rejected.text() + ": token is for another resource", rejected);
    }
  }
  if (claims.APIKey.empty()) return core::WrapText(rejected.text() + ": missing api key in token", rejected);
  return std::move(claims.APIKey);
}

std::string clientFamilyOf(const Codec& codec, std::string_view text) {
  TokenClaims claims;
  // Each failure, expiry included, gives the same empty answer as a token sealed without a family,
  // so callers cannot tell these cases apart.
  if (codec.Decrypt(text, claims) || claims.Type != kTypeAccessToken) return "";
  return claims.ClientFamily;
}

}  // namespace velloran::oauth2
