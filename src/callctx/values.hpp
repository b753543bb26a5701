// File: callctx/values.hpp
//
// The two values that travel in a request context, and the derived key that
// scopes caches per API key.
#pragma once

#include <string>
#include <string_view>

#include "core/context.hpp"

namespace velloran::callctx {

// WithToken() / TokenFromContext(): the caller's API key in hosted mode;
// empty when absent.
core::Context WithToken(const core::Context& ctx, std::string key);
std::string TokenFromContext(const core::Context& ctx);

// WithClientFamily() / ClientFamilyFromContext(): the client family name;
// empty when absent.
core::Context WithClientFamily(const core::Context& ctx, std::string family);
std::string ClientFamilyFromContext(const core::Context& ctx);

// TokenCacheScope(): the 64 lower-case hex digits of the SHA-256 of `key`, so
// that caches never hold a raw API key as an entry key.
std::string TokenCacheScope(std::string_view key);

}  // namespace velloran::callctx
