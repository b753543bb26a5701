// File: clientfamily/clientfamily.hpp
//
// Which AI client product is on the other end, from what the client reveals
// about itself: the redirect URI of its OAuth flow or the name it sends.
// The labels form a closed set; "other" is every function's fallback.
//
//   clientfamily::FromClientName("Claude Code");             // "claude_code"
//   clientfamily::FromRedirectURI("cursor://x/oauth/cb");    // "cursor"
#pragma once

#include <string>
#include <string_view>

namespace velloran::clientfamily {

inline constexpr std::string_view kClaude = "claude";
inline constexpr std::string_view kClaudeCode = "claude_code";
inline constexpr std::string_view kChatGPT = "chatgpt";
inline constexpr std::string_view kCodex = "codex";
inline constexpr std::string_view kCursor = "cursor";
inline constexpr std::string_view kVSCode = "vscode";
inline constexpr std::string_view kLocal = "local";
inline constexpr std::string_view kOther = "other";

// FromRedirectURI(): by scheme (cursor, vscode, vscode-insiders), and for
// http(s) by host: the assistants' web domains and their sub-domains, or a
// loopback host ("local").
std::string FromRedirectURI(std::string_view uri);

// FromClientName(): by words in the lower-cased name, tested in a fixed order.
std::string FromClientName(std::string_view name);

// NeutralCommerce(): whether results for this family get neutral wording of
// credit notices (chatgpt and codex).
bool NeutralCommerce(std::string_view family);

// hostIs(): the host equals the domain or ends with "." + domain.
bool hostIs(std::string_view host, std::string_view domain);

}  // namespace velloran::clientfamily
