// File: pagination/token_key.hpp
//
// The key that seals page tokens. Start-up installs it once; readers take a
// copy under a shared lock.
#pragma once

#include <string>

namespace velloran::pagination {

// SetTokenKey(): installs the 32-byte key.
void SetTokenKey(std::string key);

// TokenKey(): the installed key; empty before SetTokenKey.
std::string TokenKey();

}  // namespace velloran::pagination
