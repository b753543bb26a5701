#include "oauth2/crypto.hpp"

#include <fmt/format.h>

#include <boost/json/value.hpp>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/json_decode.hpp"
#include "core/json_writer.hpp"
#include "core/no_destructor.hpp"
#include "core/strings.hpp"
#include "oauth2/errors.hpp"

namespace velloran::oauth2 {

namespace {

// formatRFC3339NanoUTC(): the time in UTC with its fraction of a second,
// trailing zeros dropped: "2025-06-01T12:00:05.1234Z", "2025-06-01T12:00:05Z".
std::string formatRFC3339NanoUTC(core::WallTime t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::string out = core::formatRFC3339UTC(t);
  if (nanos == 0) return out;
  std::string frac = fmt::format(".{:09d}", nanos);
  while (frac.back() == '0') frac.pop_back();
  out.insert(out.size() - 1, frac);
  return out;
}

// digits(): the number written by `n` decimal digits at `pos`, or -1.
int digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// parseRFC3339(): "YYYY-MM-DDTHH:MM:SS", an optional fraction of up to nine
// digits, then "Z" or an offset "+hh:mm"/"-hh:mm". Times outside what a
// WallTime holds (about 1678 to 2262) are errors.
core::Result<core::WallTime> parseRFC3339(std::string_view s) {
  const auto bad = [] { return core::Error::New("invalid RFC 3339 time"); };
  const int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  const int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return bad();
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') return bad();
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  std::size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n == 9) return bad();
      nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
      ++n;
    }
    if (n == 0) return bad();
    for (; n < 9; ++n) nanos *= 10;
  }
  long long offsetSecs = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    if (oh < 0 || om < 0 || s[pos + 3] != ':' || oh > 23 || om > 59) return bad();
    offsetSecs = (oh * 3600LL + om * 60LL) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // The range a nanosecond count since 1970 holds, with a margin for the offset.
  if (year < 1678 || year > 2261) return core::Error::New("RFC 3339 time out of range");
  const long long days = std::chrono::sys_days(ymd).time_since_epoch().count();
  const long long secs = days * 86400 + hour * 3600LL + minute * 60LL + second - offsetSecs;
  return core::WallTime(std::chrono::duration_cast<core::WallTime::duration>(std::chrono::seconds(secs) +
                                                                 std::chrono::nanoseconds(nanos)));
}

// The zero time as JSON writes it; it reads back as "never set".
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

std::string timeText(core::WallTime t) {
  return t == core::WallTime{} ? std::string(kZeroTime) : formatRFC3339NanoUTC(t);
}

// Fields of TokenClaims by JSON key, in order; `omitEmpty` for the optional ones.
struct StringField {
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
};
struct TimeField {
  std::string_view key;
  core::WallTime TokenClaims::*member;
};
constexpr TimeField kTimeFields[] = {{"iat", &TokenClaims::IssuedAt}, {"exp", &TokenClaims::ExpiresAt}};

core::Error fail(std::string_view text) { return core::Error::New(std::string(text)); }

}  // namespace

const core::Error& errTokenExpired() {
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
  for (const TimeField& f : kTimeFields) w.key(f.key).string(timeText(c.*f.member));
  w.endObject();
  return out;
}

core::Error unmarshalClaims(std::string_view json, TokenClaims& out) {
  auto doc = core::decodeJson(json);
  if (!doc || !doc->is_object()) return errInvalidTokenPayload();
  const boost::json::object& obj = doc->get_object();
  core::Error err;
  for (const StringField& f : kStringFields) {
    const auto* v = obj.if_contains(f.key);
    if (v == nullptr || v->is_null()) continue;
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
    if (text == kZeroTime) continue;
    auto t = parseRFC3339(text);
    if (!t) {
      err = errInvalidTokenPayload();
      continue;
    }
    out.*f.member = *t;
  }
  return err;
}

std::string_view stripKindPrefix(std::string_view text) {
  text = core::trimSpace(text);
  for (std::string_view prefix : {kPrefixAccess, kPrefixRefresh, kPrefixCode}) {
    if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  }
  return text;
}

core::Result<Codec> NewCodec(std::string_view secret, const core::Clock& clock) {
  // SHA-256 always gives the 32 bytes AES-256 needs; the cipher itself is
  // set up per call by the seal and open helpers.
  return Codec(core::sha256(core::trimSpace(secret)), clock);
}

core::Result<std::string> Codec::Encrypt(const TokenClaims& claims) const {
  const std::string json = marshalClaims(claims);
  auto nonce = core::randomBytes(core::kGcmNonceSize);
  if (!nonce) return core::Wrap("generate nonce", nonce.error());
  auto sealed = core::aesGcmSealWithNonce(key_, *nonce, json);
  if (!sealed) return core::Wrap("seal token claims", sealed.error());
  return std::string(kEnvelopeVersion) + core::base64Encode(*sealed, core::Base64::RawUrl);
}

core::Error Codec::Decrypt(std::string_view text, TokenClaims& out) const {
  text = stripKindPrefix(text);
  if (!text.starts_with(kEnvelopeVersion)) return fail("invalid token format");
  auto raw = core::base64Decode(text.substr(kEnvelopeVersion.size()), core::Base64::RawUrl);
  if (!raw) return fail("invalid token encoding");
  if (raw->size() <= core::kGcmNonceSize) return fail("invalid token length");
  auto plain = core::aesGcmOpen(key_, *raw);
  if (!plain) return fail("invalid token");
  TokenClaims claims;
  core::Error err = unmarshalClaims(*plain, claims);
  out = std::move(claims);
  if (err) return err;
  if (out.ExpiresAt != core::WallTime{} && clock_->now() > out.ExpiresAt) return errTokenExpired();
  return {};
}

core::Result<std::string> decodeAccessToken(const Codec& codec, std::string_view issuer, std::string_view text) {
  const core::Error& rejected = errEnvelopeRejected();
  TokenClaims claims;
  if (core::Error err = codec.Decrypt(text, claims)) {
    if (core::is(err, errTokenExpired()) || core::is(err, errInvalidTokenPayload())) {
      return core::Error::Join(rejected.text() + ": " + err.text(), {rejected, err});
    }
    return err;
  }
  if (claims.Type != kTypeAccessToken) {
    return core::WrapText(rejected.text() + ": unexpected token type: " + claims.Type, rejected);
  }
  // A deployment that shares the secret but not the issuer has its own tokens.
  if (claims.Issuer != issuer) return core::WrapText(rejected.text() + ": unexpected token issuer", rejected);
  if (claims.APIKey.empty()) return core::WrapText(rejected.text() + ": missing api key in token", rejected);
  return std::move(claims.APIKey);
}

std::string clientFamilyOf(const Codec& codec, std::string_view text) {
  TokenClaims claims;
  if (codec.Decrypt(text, claims) || claims.Type != kTypeAccessToken) return "";
  return claims.ClientFamily;
}

}  // namespace velloran::oauth2
