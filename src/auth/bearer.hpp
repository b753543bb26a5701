// File: auth/bearer.hpp
//
// Hosted mode: the caller's API key comes from the Authorization header,
// either as the raw key or as an access token of the OAuth2 facade that
// wraps it. ExtractTokenWithDecoder is the whole decision; the HTTP layer
// turns a refusal into the 401 of unauthorizedResponse().
//
//   auto r = auth::ExtractTokenWithDecoder(req[field::authorization], decoder);
//   if (!r.ok) { auto res = auth::unauthorizedResponse(issuer, r.errorCode); ... }
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "oauth2/api_key.hpp"

namespace velloran::auth {

// The shortest key accepted, raw or found inside an access token.
inline constexpr std::size_t kMinKeyLength = oauth2::kMinAPIKeyLength;

// AccessTokenDecoder: the API key inside an OAuth2 access token. An error
// wrapping oauth2::errEnvelopeRejected() means a sealed token that may not
// be used; any other error means the text is not a sealed token at all.
using AccessTokenDecoder = std::function<core::Result<std::string>(std::string_view token)>;

struct ExtractionResult {
  std::string token;          // the API key (empty unless ok); never logged
  bool ok = false;
  std::string invalidReason;  // for the log when refused; never holds the key
  std::string validReason;    // for the log when accepted; never holds the key
  std::string errorCode;      // "missing_api_key", "malformed_api_key" or empty
};

// ExtractTokenWithDecoder(): from the first Authorization value (empty when
// absent) and the decoder (may be empty).
ExtractionResult ExtractTokenWithDecoder(std::string_view authorization, const AccessTokenDecoder& decoder);

// containsWhitespaceOrControl(): any Unicode white space or control
// character (invalid UTF-8 counts as U+FFFD, which is neither). The rule
// lives with the OAuth2 facade, whose authorization form applies it too.
using oauth2::containsWhitespaceOrControl;

// UnauthorizedResponse: the 401 answer's headers and body.
struct UnauthorizedResponse {
  std::vector<std::pair<std::string, std::string>> headers;  // WWW-Authenticate (with an issuer), Content-Type
  std::string body;                                          // JSON, newline-terminated
};

// unauthorizedResponse(): the answer for `errorCode`; with an issuer it
// points OAuth-aware clients at the facade.
UnauthorizedResponse unauthorizedResponse(std::string_view issuer, std::string_view errorCode);

}  // namespace velloran::auth
