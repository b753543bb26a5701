// File: oauth2/pkce.hpp
//
// PKCE (RFC 7636) as the facade offers it: S256 only.
//
//   if (auto err = oauth2::ValidateCodeChallenge(method, challenge)) ...;
//   if (auto err = oauth2::ValidateCodeVerifier(verifier, challenge, method)) ...;
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace velloran::oauth2 {

// ValidateCodeChallenge(): "missing code_challenge" for a blank challenge,
// "unsupported code_challenge_method" for a method other than "" or "S256".
core::Error ValidateCodeChallenge(std::string_view method, std::string_view challenge);

// ValidateCodeVerifier(): "missing code_verifier", "unsupported
// code_challenge_method", or "invalid code_verifier" unless base64url (no
// padding) of SHA-256(verifier) equals `challenge`.
core::Error ValidateCodeVerifier(std::string_view verifier, std::string_view challenge, std::string_view method);

// s256Challenge(): base64url without padding of SHA-256(verifier).
std::string s256Challenge(std::string_view verifier);

}  // namespace velloran::oauth2
