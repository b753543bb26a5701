// File: core/defaults.hpp
//
// The compile-time settings of this build: identity, addresses and texts that
// deployments do not configure. One place, so a white-label build edits one
// file.
#pragma once

#include <string_view>

namespace velloran::defaults {

inline constexpr std::string_view kVersion = "1.16.1";
inline constexpr std::string_view kChannel = "binary";  // the distribution channel tag
inline constexpr std::string_view kBranding = "velloranapi";

// The upstream service family.
inline constexpr std::string_view kDefaultBaseURL = "https://www.velloranapi.com";
inline constexpr std::string_view kAPIDomain = "velloranapi.com";

// The account's products page on the maker's user site, named at the end of
// the "refused" error text.
inline constexpr std::string_view kProductsPageURL = "https://user.velloranapi.com/products";

// The maker's pricing page; notices add their own tracking query.
inline constexpr std::string_view kPricingPage = "https://www.velloranapi.com/pricing";

// The largest tool result sent, unless VELLORANAPI_MAX_RESULT_BYTES says
// otherwise. The official clients close the session once more than 10 MiB
// waits to be parsed, so one answer stays well below that.
inline constexpr long long kMaxResultBytes = 8ll << 20;

// The tools that stay loaded when tools are deferred, by definition name.
inline constexpr std::string_view kDefaultHeroTools = "whois,domain_info,threat_intelligence";

// Where HTTP mode redirects "/" and unknown paths unless
// VELLORANAPI_ROOT_HOMEPAGE_REDIRECTION says otherwise: the documentation site.
inline constexpr std::string_view kRootRedirect = "https://www.velloranapi.com/docs/mcp-server";

// The web domains that tell client families apart by an OAuth redirect.
inline constexpr std::string_view kClaudeDomainAI = "claude.ai";
inline constexpr std::string_view kClaudeDomainCom = "claude.com";
inline constexpr std::string_view kChatGPTDomain = "chatgpt.com";
inline constexpr std::string_view kOpenAIDomain = "openai.com";
inline constexpr std::string_view kVSCodeWebDomain = "vscode.dev";

}  // namespace velloran::defaults
