// Shared by the OAuth2 unit tests.
#pragma once

#include <chrono>
#include <string>

#include "oauth2/config.hpp"

namespace velloran::oauth2::testing {

// enabledConfig(): a valid facade configuration with open clients.
inline Config enabledConfig() {
  using namespace std::chrono_literals;
  Config c;
  c.Enabled = true;
  c.Issuer = "https://mcp.example.com";
  c.EncryptionKey = std::string(32, 'k');
  c.AccessTokenTTL = 10min;
  c.RefreshTokenTTL = 24h;
  c.AuthCodeTTL = 2min;
  c.OpenClients = true;
  return c;
}

}  // namespace velloran::oauth2::testing
