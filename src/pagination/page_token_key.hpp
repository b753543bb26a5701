// File: pagination/page_token_key.hpp
//
// The key that signs page tokens: one process-wide byte string behind a
// reader-writer lock, with the previous release's key beside it, which still
// verifies the tokens that release signed (never signs). Start-up installs
// them with SetTokenKey; when nothing
// installed one, the first reader draws 32 random bytes (once, until
// SetTokenKey re-arms that), so tokens still work in a process that skipped
// start-up (tests, tools built on their own).
//
//   pagination::SetTokenKey(*core::hkdfSha256(secret, pagination::kPageTokenLabel), core::sha256(secret));
//   std::optional<std::string> key = pagination::currentKey();  // nullopt: no key
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velloran::pagination {

// kPageTokenLabel: the HKDF label of the page-token key derived from the
// encryption secret; the OAuth2 sealing key has its own.
inline constexpr std::string_view kPageTokenLabel = "velloran-mcp page token signing v1";

// SetTokenKey(): installs a copy of `key` and marks it explicit, with
// `legacyKey` (empty: none) as the previous release's key.
void SetTokenKey(std::string key, std::string legacyKey = {});

// legacyKey(): the previous release's key, when one was installed. It
// verifies page tokens made before the key separation until the next
// release drops it.
std::optional<std::string> legacyKey();

// currentKey(): the key, generating one on first use when none was set;
// nullopt when the random source failed (no tokens can be made or checked).
std::optional<std::string> currentKey();

// ResetTokenKeyForTest(): back to the unset state, as at process start.
void ResetTokenKeyForTest();

}  // namespace velloran::pagination
