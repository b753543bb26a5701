/*
 * Maps a redirect URI or a client name to one fixed family label. A URI is sorted by scheme first;
 * for http and https its host is then matched against a domain table through hostIs, and after
 * that against loopback. Input that does not parse or match ends as kOther rather than as an
 * error.
 */
#include "clientfamily/clientfamily.hpp"

#include <arpa/inet.h>

#include "core/defaults.hpp"
#include "core/strings.hpp"
#include "core/url.hpp"

namespace velloran::clientfamily {

namespace {

bool isLoopbackIP(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return false;
}

std::string fromHost(const std::string& host) {
  struct Row {
    std::string_view domain, family;
  };
  const Row rows[] = {
      {defaults::kClaudeDomainAI, kClaude}, {defaults::kClaudeDomainCom, kClaude},
      {defaults::kChatGPTDomain, kChatGPT}, {defaults::kOpenAIDomain, kChatGPT},
      {defaults::kVSCodeWebDomain, kVSCode},
  };
  for (const Row& r : rows) {
    if (hostIs(host, r.domain)) return std::string(r.family);
  }
  if (host == "localhost" || isLoopbackIP(host)) return std::string(kLocal);
  return std::string(kOther);
}

}  // namespace

bool hostIs(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  // The size test keeps the index below from wrapping. The dot test enforces a label boundary: for
  // badexample.com and example.com, index 14 - 11 - 1 = 2 holds 'd', so there is no match.
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

std::string FromRedirectURI(std::string_view uri) {
  const auto parsed = core::parseURL(core::trimSpace(uri));
  if (!parsed) return std::string(kOther);
  const std::string& scheme = parsed->scheme;
  if (scheme == "cursor") return std::string(kCursor);
  if (scheme == "vscode" || scheme == "vscode-insiders") return std::string(kVSCode);
  if (scheme != "http" && scheme != "https") return std::string(kOther);
  if (!parsed->hasAuthority) return std::string(kOther);
  return fromHost(parsed->host);
}

std::string FromClientName(std::string_view name) {
  const std::string n = core::toLowerAscii(name);
  auto has = [&n](std::string_view word) { return n.find(word) != std::string::npos; };
  // Order matters, since "claude code" also contains "claude"; likewise "OpenAI Codex" must reach
  // the codex test before the openai one.
  if (has("claude-code") || has("claude code")) return std::string(kClaudeCode);
  if (has("claude")) return std::string(kClaude);
  if (has("codex")) return std::string(kCodex);
  if (has("openai") || has("chatgpt")) return std::string(kChatGPT);
  if (has("cursor")) return std::string(kCursor);
  if (has("visual studio code") || has("vscode")) return std::string(kVSCode);
  return std::string(kOther);
}

bool NeutralCommerce(std::string_view family) { return family == kChatGPT || family == kCodex; }

}  // namespace velloran::clientfamily
