// File: pagination/token_key.hpp
//
// The key that signs page tokens: one process-wide byte string behind a
// reader-writer lock. Start-up installs it with SetTokenKey; when nothing
// installed one, the first reader draws 32 random bytes (once, until
// SetTokenKey re-arms that), so tokens still work in a process that skipped
// start-up (tests, tools built on their own).
//
//   pagination::SetTokenKey(core::sha256(encryptionKeySetting));
//   std::optional<std::string> key = pagination::currentKey();  // nullopt: no key
#pragma once

#include <optional>
#include <string>

namespace velloran::pagination {

// SetTokenKey(): installs a copy of `key` and marks it explicit.
void SetTokenKey(std::string key);

// currentKey(): the key, generating one on first use when none was set;
// nullopt when the random source failed (no tokens can be made or checked).
std::optional<std::string> currentKey();

// ResetTokenKeyForTest(): back to the unset state, as at process start.
void ResetTokenKeyForTest();

}  // namespace velloran::pagination
