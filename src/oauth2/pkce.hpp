// File: oauth2/pkce.hpp
//
// PKCE (RFC 7636) as the facade offers it: S256 only.
//
//   if (auto err = oauth2::ValidateCodeChallenge(method, challenge)) ...;
//   if (auto err = oauth2::ValidateCodeVerifier(verifier, challenge, method)) ...;
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace velloran::oauth2 {

// ValidateCodeChallenge(): "missing code_challenge" for a blank challenge,
// "unsupported code_challenge_method" for a method other than "" or "S256".
core::Error ValidateCodeChallenge(std::string_view method, std::string_view challenge);

// The lengths a code verifier may have; its characters are the unreserved
// ones (A-Z, a-z, 0-9, "-", ".", "_", "~").
inline constexpr std::size_t kMinVerifierLength = 43;
inline constexpr std::size_t kMaxVerifierLength = 128;

// ValidateCodeVerifier(): "missing code_verifier", "unsupported
// code_challenge_method", "invalid code_verifier: it must be 43 to 128
// characters ..." for a verifier of another length or with other
// characters, or "invalid code_verifier" unless base64url (no padding) of
// SHA-256(verifier) equals `challenge`.
core::Error ValidateCodeVerifier(std::string_view verifier, std::string_view challenge, std::string_view method);

// s256Challenge(): base64url without padding of SHA-256(verifier).
std::string s256Challenge(std::string_view verifier);

}  // namespace velloran::oauth2
