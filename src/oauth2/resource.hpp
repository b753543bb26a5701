// File: oauth2/resource.hpp
//
// Resource indicators (RFC 8707): which MCP endpoint a code or token is for.
// This facade serves one resource, its own MCP endpoint (the issuer's base
// address + "/mcp"); a client names it with `resource` on the authorization
// and token requests, and gets `invalid_target` for anything else.
//
//   auto mine = oauth2::canonicalResource("https://mcp.example.com/mcp");
//   oauth2::canonicalResource("HTTPS://MCP.example.com:443/mcp/") == mine;  // the same endpoint
//   auto r = oauth2::requestedResource(form);  // nullopt: none sent; error text: the refusal
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "oauth2/form.hpp"

namespace velloran::oauth2 {

// kMaxResourceBytes: the longest resource indicator read.
inline constexpr std::size_t kMaxResourceBytes = 2048;

// canonicalResource(): `text` (trimmed) as the form two resources are
// compared in: an absolute URL with a host and no fragment, read by
// core::parseURL, so scheme and host are lower-case; a port that is the
// scheme's default (80 for http, 443 for https) dropped; trailing "/" of the
// path dropped. Query and the rest as written. Errors name the fault.
core::Result<std::string> canonicalResource(std::string_view text);

// requestedResource(): the one `resource` of a request, canonical; nullopt
// when it has none. An error (its text the refusal's description) when it
// has more than one, or one that canonicalResource refuses.
core::Result<std::optional<std::string>> requestedResource(const Values& values);

}  // namespace velloran::oauth2
