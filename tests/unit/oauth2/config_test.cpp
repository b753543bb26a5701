/*
 * Pins down what the OAuth configuration accepts: redirect URIs for open and for registered
 * clients, the formats refused in either mode, the hosts that count as loopback, the result of
 * Validate and the parsing of the clients JSON. Most checks start from a valid enabled
 * configuration and change one thing, so a failure points at one rule. Validate reports the first
 * problem it meets and an empty text when there is none.
 */
#include "oauth2/config.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace velloran::oauth2 {
namespace {

using namespace std::chrono_literals;

Config enabled() { return testing::enabledConfig(); }

// Nothing registers "anyone": with open clients the form of the URI alone decides.
TEST(RedirectRules, OpenClients) {
  const Config c = enabled();
  EXPECT_TRUE(c.IsRedirectURIAllowed("anyone", "http://127.0.0.1:53121/callback"));
  EXPECT_FALSE(c.IsRedirectURIAllowed("anyone", "http://example.com:53121/callback"));
  // Names that begin like a loopback address are names, reached in clear text.
  EXPECT_FALSE(c.IsRedirectURIAllowed("anyone", "http://127.0.0.1.evil.com/cb"));
  EXPECT_FALSE(c.IsRedirectURIAllowed("anyone", "http://127.0.0.1x/cb"));
  EXPECT_TRUE(c.IsRedirectURIAllowed("anyone", "vscode://publisher.ext/auth"));
  EXPECT_TRUE(c.IsRedirectURIAllowed("anyone", "https://claude.ai/api/mcp/auth_callback"));
}

TEST(RedirectRules, RegisteredClients) {
  Config c = enabled();
  c.OpenClients = false;
  c.Clients["cli"].RedirectURIs = {"http://localhost/callback"};
  c.Clients["web"].RedirectURIs = {" http://localhost:3000/cb "};
  const struct {
    const char* client;
    const char* uri;
    bool want;
  } cases[] = {
      {"cli", "http://127.0.0.1:8765/callback", true},  // loopback, any port
      {"cli", "http://localhost/callback", true},       // exact
      {"cli", "http://127.0.0.1/callback", false},      // registered without port needs one
      {"cli", "http://[::1]:9/callback", true},
      {"cli", "http://127.0.0.1:8765/other", false},
      {"web", "http://127.0.0.1:3000/cb", true},
      {"web", "http://localhost:3001/cb", false},
      {"nobody", "http://localhost/callback", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.client) + " " + tc.uri);
    EXPECT_EQ(c.IsRedirectURIAllowed(tc.client, tc.uri), tc.want);
  }
}

// Several entries place a loopback address where it is not the host: before an @ it is user
// information and the host is evil.com, and as the start of a longer name it is just part of that
// name. Port 99999 is beyond the highest one, 65535.
TEST(RedirectRules, FormatsRefusedInEveryMode) {
  const char* refused[] = {
      "http://localhost/cb#frag", "javascript:alert(1)", "data:text/html,x", "file:///etc/passwd",
      "JavaScript://x/y",         "https:///nohost",     "noscheme/path",    "com.example:/cb",
      "http://10.0.0.1/cb",
      // Plain http to hosts that only look like loopback.
      "http://127.0.0.1.evil.com/cb", "http://127.0.0.1x/cb", "http://127.0.0.1.evil.com:8080/cb",
      "http://127.0.0.1@evil.com/cb", "http://%31%32%37.0.0.1/cb", "http://[::1]x/cb",
      "http://localhost:99999/cb",
  };
  for (const char* uri : refused) EXPECT_FALSE(isRedirectURIFormatAllowed(uri)) << uri;
  EXPECT_TRUE(isRedirectURIFormatAllowed("myapp:callback"));
  EXPECT_TRUE(isRedirectURIFormatAllowed("cursor://anysphere.cursor-retrieval/oauth/cb"));
  // An IPv4 loopback address written in its IPv6-mapped form still counts as loopback, so plain
  // http is accepted.
  EXPECT_TRUE(isRedirectURIFormatAllowed("http://[::ffff:127.0.0.1]:8080/cb"));
  // Only plain http is tied to loopback; over https a name that merely looks like an address is
  // allowed.
  EXPECT_TRUE(isRedirectURIFormatAllowed("https://127.0.0.1.nip.io/cb"));
}

TEST(RedirectRules, LoopbackHosts) {
  for (const char* h : {"localhost", "LOCALHOST", "127.0.0.1", "127.5.6.7", "::1", "::ffff:127.0.0.2"}) {
    EXPECT_TRUE(isLoopbackHost(h)) << h;
  }
  for (const char* h : {"", "10.0.0.1", "localhost.example.com", "::2", "::ffff:10.0.0.1"}) {
    EXPECT_FALSE(isLoopbackHost(h)) << h;
  }
}

// The "issuer blank" row also clears the key yet expects the issuer message, which fixes the order
// of those two checks. The key row has 35 characters, but only 31 once the blanks are trimmed, so
// it falls short of 32. The "bad redirect" message quotes the URI with its leading blank, as
// configured.
TEST(Validate, ChecksInOrder) {
  const struct {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*mutate)(Config&);
    const char* want;
  } cases[] = {
      {"valid", [](Config&) {}, ""},
      {"disabled is always valid", [](Config& c) { c = Config{}; }, ""},
      {"issuer blank", [](Config& c) { c.Issuer = "  "; c.EncryptionKey.clear(); },
       "oauth2 issuer is required when oauth2 is enabled"},
      {"issuer relative", [](Config& c) { c.Issuer = "mcp.example.com"; },
       R"(invalid oauth2 issuer URL: parse "mcp.example.com": invalid URI for request)"},
      {"key of 31 plus blanks", [](Config& c) { c.EncryptionKey = "  " + std::string(31, 'k') + "  "; },
       "oauth2 encryption key must be at least 32 characters for adequate security"},
      {"access ttl", [](Config& c) { c.AccessTokenTTL = 0s; }, "oauth2 access token ttl must be greater than 0"},
      {"refresh ttl", [](Config& c) { c.RefreshTokenTTL = -1s; },
       "oauth2 refresh token ttl must be greater than 0"},
      {"code ttl", [](Config& c) { c.AuthCodeTTL = 0s; },
       "oauth2 authorization code ttl must be greater than 0"},
      {"session negative", [](Config& c) { c.RefreshFamilyTTL = -1s; }, "oauth2 session ttl must not be negative"},
      {"grace negative", [](Config& c) { c.RefreshRotationGrace = -1s; },
       "oauth2 refresh rotation grace must not be negative"},
      {"grace too long", [](Config& c) { c.RefreshRotationGrace = 24h; },
       "oauth2 refresh rotation grace must be shorter than the refresh token ttl"},
      {"closed without clients", [](Config& c) { c.OpenClients = false; },
       "oauth2 clients are required; configure at least one pre-registered client"},
      {"blank client id", [](Config& c) { c.Clients[" "].RedirectURIs = {"https://a.example/cb"}; },
       "oauth2 client id cannot be empty"},
      {"no redirect", [](Config& c) { c.Clients["cli"]; },
       R"(oauth2 client "cli" must define at least one redirect URI)"},
      {"bad redirect", [](Config& c) { c.Clients["cli"].RedirectURIs = {" http://evil.example/cb"}; },
       R"(oauth2 client "cli" has invalid or disallowed redirect URI " http://evil.example/cb")"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh configuration for each row, so that one row's change does not reach the next.
    Config c = enabled();
    tc.mutate(c);
    EXPECT_EQ(c.Validate().text(), tc.want);
  }
}

// Blank text means no clients and is not an error. A client without redirect_uris parses to an
// empty list; refusing it is left to Validate.
TEST(ParseClientsJSON, Forms) {
  auto two = ParseClientsJSON(R"({"cli":{"redirect_uris":["http://localhost/cb","myapp:cb"]},"x":{}})");
  ASSERT_TRUE(two.ok()) << two.error().text();
  EXPECT_EQ(two->at("cli").RedirectURIs.size(), 2u);
  EXPECT_TRUE(two->at("x").RedirectURIs.empty());
  EXPECT_TRUE(ParseClientsJSON("  ")->empty());
  for (const char* bad : {"{", "[]", R"({"a":{"redirect_uris":"x"}})", R"({"a":{"redirect_uris":[1]}})", R"({"a":5})"}) {
    auto r = ParseClientsJSON(bad);
    ASSERT_FALSE(r.ok()) << bad;
    // Broken JSON and JSON of the wrong shape share this prefix; what follows it is not fixed
    // here.
    EXPECT_TRUE(r.error().text().starts_with("parse oauth2 clients json: ")) << r.error().text();
  }
}

}  // namespace
}  // namespace velloran::oauth2
