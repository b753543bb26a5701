/*
 * Pins how a client is sorted into a family, from its redirect URI or from the name it gives, and
 * which families get neutral commerce. Unknown, empty or unparsable input falls to "other".
 */
#include "clientfamily/clientfamily.hpp"

#include <gtest/gtest.h>

namespace velloran::clientfamily {
namespace {

TEST(FromRedirectURI, Families) {
  // Hosts match whole or as a subdomain: app.claude.com is claude, but notclaude.ai is not.
  // Schemes match in any case.
  const std::pair<const char*, const char*> cases[] = {
      {"cursor://anysphere.cursor-retrieval/oauth/callback", "cursor"},
      {"VSCode://vscode.github-authentication/did-authenticate", "vscode"},
      {"vscode-insiders://x/cb", "vscode"},
      {"https://claude.ai/api/mcp/auth_callback", "claude"},
      {"https://app.claude.com/cb", "claude"},
      {"https://notclaude.ai/cb", "other"},
      {"https://chatgpt.com/connector_platform_oauth_redirect", "chatgpt"},
      {"https://platform.openai.com/cb", "chatgpt"},
      {"https://insiders.vscode.dev/redirect", "vscode"},
      {"http://127.0.0.1:33418/callback", "local"},
      {"http://[::1]:8080/cb", "local"},
      {"http://localhost/cb", "local"},
      {"http://localhost.evil.example/cb", "other"},
      {"http://127.0.0.1.evil.example/cb", "other"},  // a name, not the address
      {"http://127.0.0.1x/cb", "other"},
      {"myapp://cb", "other"},
      {"http://exa mple/%%", "other"},
      {"", "other"},
  };
  for (const auto& [uri, want] : cases) EXPECT_EQ(FromRedirectURI(uri), want) << uri;
}

TEST(FromClientName, FirstMatchWins) {
  // The narrower names must be tried first: "OpenAI Codex" also contains "openai", and
  // "claude-code/2.1" also contains "claude", yet each gets its own family.
  const std::pair<const char*, const char*> cases[] = {
      {"Claude Code", "claude_code"},   {"claude-code/2.1", "claude_code"}, {"claude-ai", "claude"},
      {"OpenAI Codex", "codex"},        {"openai-mcp", "chatgpt"},          {"ChatGPT", "chatgpt"},
      {"Cursor", "cursor"},             {"Visual Studio Code", "vscode"},   {"mcp-inspector", "other"},
      {"", "other"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(FromClientName(name), want) << name;
}

TEST(NeutralCommerce, OnlyChatGPTAndCodex) {
  for (auto f : {kChatGPT, kCodex}) EXPECT_TRUE(NeutralCommerce(f));
  // Both loops together name eight families; a new one should be added to the side it belongs to.
  for (auto f : {kClaude, kClaudeCode, kCursor, kVSCode, kLocal, kOther}) EXPECT_FALSE(NeutralCommerce(f));
}

}  // namespace
}  // namespace velloran::clientfamily
