/*
 * Checks both ends of an S256 key exchange: the challenge when a client first sends it, and later
 * the verifier that must hash to it. Both checks treat the method alike and return an empty error
 * on success. The verifier passes presence, method and format checks before it is hashed, so the
 * first one that fails decides the message.
 */
#include "oauth2/pkce.hpp"

#include <algorithm>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/strings.hpp"

namespace velloran::oauth2 {

namespace {

// RFC 7636 reads an omitted method as plain, but here it means S256; a client that relies on the
// RFC default passes the challenge check and fails at the verifier.
bool methodSupported(std::string_view method) { return method.empty() || method == "S256"; }

// verifierFormatValid(): 43 to 128 unreserved characters (RFC 7636, 4.1):
// a shorter or freer verifier is guessable or not one a client made.
bool verifierFormatValid(std::string_view verifier) {
  if (verifier.size() < kMinVerifierLength || verifier.size() > kMaxVerifierLength) return false;
  return std::all_of(verifier.begin(), verifier.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
  });
}

}  // namespace

std::string s256Challenge(std::string_view verifier) {
  return core::base64Encode(core::sha256(verifier), core::Base64::RawUrl);
}

core::Error ValidateCodeChallenge(std::string_view method, std::string_view challenge) {
  if (core::isBlank(challenge)) return core::Error::New("missing code_challenge");
  if (!methodSupported(method)) return core::Error::New("unsupported code_challenge_method");
  return {};
}

core::Error ValidateCodeVerifier(std::string_view verifier, std::string_view challenge, std::string_view method) {
  if (core::isBlank(verifier)) return core::Error::New("missing code_verifier");
  if (!methodSupported(method)) return core::Error::New("unsupported code_challenge_method");
  if (!verifierFormatValid(verifier)) {
    return core::Error::New("invalid code_verifier: it must be 43 to 128 characters of A-Z, a-z, 0-9, \"-\", "
                            "\".\", \"_\" and \"~\"");
  }
  // Both sides are compared as text: the 32 hash bytes give 43 characters, so a challenge sent
  // with "=" padding does not match.
  if (!core::constantTimeEqual(s256Challenge(verifier), challenge)) return core::Error::New("invalid code_verifier");
  return {};
}

}  // namespace velloran::oauth2
