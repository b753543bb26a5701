// File: http/hosted.hpp
//
// The layers that hosted mode puts in front of the MCP endpoint: bearer
// extraction (every request brings its own API key) and the per-key rate
// limit.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "auth/bearer.hpp"
#include "http/exchange.hpp"
#include "ratelimit/limiter.hpp"
#include "store/shared.hpp"
#include "store/stores.hpp"

namespace velloran::http {

// ExtractTokenFromRequest(): accepts the request's API key (raw, or inside
// an access token when `decoder` is set) into its context, or answers 401
// with a WWW-Authenticate header pointing at `issuer` when one is set.
Handler ExtractTokenFromRequest(auth::AccessTokenDecoder decoder, std::string issuer, Handler next);

// newMCPRateLimiter(): `perMinute` (N, ServerOptions::MCPRatePerMin) per
// minute with a burst of 2N, swept after an hour idle; null when N is 0 (no
// limit).
std::shared_ptr<ratelimit::Limiter> newMCPRateLimiter(long long perMinute);

// sharedMCPRateLimiter(): the budget of `limiter` kept in Redis, one for all
// replicas, with `limiter` itself serving while Redis is unreachable; the
// limiter alone without `shared`.
std::shared_ptr<store::TokenBuckets> sharedMCPRateLimiter(std::shared_ptr<ratelimit::Limiter> limiter,
                                                          store::SharedPtr shared);

// rateLimitMiddleware(): per API key (by its SHA-256, never the key
// itself); a refused request gets 429, Retry-After and a JSON-RPC error.
Handler rateLimitMiddleware(Handler next, std::shared_ptr<store::TokenBuckets> limiter);

}  // namespace velloran::http
