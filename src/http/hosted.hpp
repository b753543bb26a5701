// File: http/hosted.hpp
//
// The layers that hosted mode puts in front of the MCP endpoint: bearer
// extraction (every request brings its own API key) and the per-key rate
// limit.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "auth/token.hpp"
#include "http/exchange.hpp"
#include "ratelimit/limiter.hpp"
#include "store/shared.hpp"
#include "store/stores.hpp"

namespace velloran::http {

// Getenv: a setting from the environment, trimmed; empty when unset.
using Getenv = std::function<std::string(std::string_view name)>;

// ExtractTokenFromRequest(): accepts the request's API key (raw, or inside
// an access token when `decoder` is set) into its context, or answers 401
// with a WWW-Authenticate header pointing at `issuer` when one is set.
Handler ExtractTokenFromRequest(auth::AccessTokenDecoder decoder, std::string issuer, Handler next);

// The MCP per-key limit unless VELLORANAPI_MCP_RATE_LIMIT_PER_MIN says otherwise.
inline constexpr long long kDefaultMCPRatePerMin = 300;

// newMCPRateLimiter(): N per minute with a burst of 2N, swept after an hour
// idle; null when N is 0 (no limit). A malformed setting logs a warning and
// applies the default. With `shared` the budget is Redis', shared by every
// replica, and the in-memory limiter serves while Redis is unreachable.
std::shared_ptr<store::TokenBuckets> newMCPRateLimiter(const Getenv& env, store::SharedPtr shared = nullptr);

// rateLimitMiddleware(): per API key (by its SHA-256, never the key
// itself); a refused request gets 429, Retry-After and a JSON-RPC error.
Handler rateLimitMiddleware(Handler next, std::shared_ptr<store::TokenBuckets> limiter);

}  // namespace velloran::http
