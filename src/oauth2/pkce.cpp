#include "oauth2/pkce.hpp"

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/strings.hpp"

namespace velloran::oauth2 {

namespace {

bool methodSupported(std::string_view method) { return method.empty() || method == "S256"; }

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
  if (!core::constantTimeEqual(s256Challenge(verifier), challenge)) return core::Error::New("invalid code_verifier");
  return {};
}

}  // namespace velloran::oauth2
