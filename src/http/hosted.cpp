/*
 * Wraps the next handler in two layers that either pass the exchange on or answer it themselves.
 * The first puts the caller's token into the exchange's context and the second reads it from there
 * to pick a bucket, so token extraction has to run first. The bucket store is the in-process
 * limiter, or a Redis one built around it.
 */
#include "http/hosted.hpp"

#include "store/redis_stores.hpp"

#include <cmath>

#include "callctx/values.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "http/middlewares.hpp"

namespace velloran::http {

Handler ExtractTokenFromRequest(auth::AccessTokenDecoder decoder, std::string issuer, Handler next) {
  return [decoder = std::move(decoder), issuer = std::move(issuer), next = std::move(next)](Exchange& ex) {
    auth::ExtractionResult r = auth::ExtractTokenWithDecoder(ex.header(field::authorization), decoder);
    if (!r.invalidReason.empty()) core::logf(core::LogLevel::warn, "invalid token received ({})", r.invalidReason);
    if (!r.validReason.empty()) core::logf("valid token accepted ({})", r.validReason);
    // An accepted result with an empty token also ends in 401, so the next handler runs only with
    // a token in its context.
    if (r.ok && !r.token.empty()) {
      ex.ctx = callctx::WithToken(ex.ctx, std::move(r.token));
      return next(ex);
    }
    auth::UnauthorizedResponse res = auth::unauthorizedResponse(issuer, r.errorCode);
    for (auto& [name, value] : res.headers) ex.res.set(name, value);
    ex.res.result(status::unauthorized);
    ex.res.body() = std::move(res.body);
  };
}

std::shared_ptr<ratelimit::Limiter> newMCPRateLimiter(long long perMinute) {
  if (perMinute == 0) return nullptr;
  const auto n = static_cast<double>(perMinute);
  // For example, 60 per minute gives a burst of 120.
  std::shared_ptr<ratelimit::Limiter> limiter = ratelimit::NewPerMinute(n, 2.0 * n);
  limiter->StartSweeper(core::Context::background(), std::chrono::hours(1));
  return limiter;
}

std::shared_ptr<store::TokenBuckets> sharedMCPRateLimiter(std::shared_ptr<ratelimit::Limiter> limiter,
                                                          store::SharedPtr shared) {
  if (!shared) return limiter;
  // Read before the call below, which moves the limiter away. The limiter must not be null when a
  // shared store is given.
  const double rate = limiter->ratePerSec(), burst = limiter->burst();
  return std::make_shared<store::RedisBuckets>(std::move(shared), "mcp", rate, burst, std::move(limiter),
                                               std::chrono::hours(1));
}

Handler rateLimitMiddleware(Handler next, std::shared_ptr<store::TokenBuckets> limiter) {
  return [next = std::move(next), limiter = std::move(limiter)](Exchange& ex) {
    const std::string key = callctx::TokenFromContext(ex.ctx);
    // Without a token there is no bucket to charge, so the request passes unlimited.
    if (key.empty()) return next(ex);
    const auto [allowed, wait] = limiter->Allow(core::sha256Hex(key));
    if (allowed) return next(ex);
    // The cast drops fractions: a wait of 2.9 s becomes 2, and 0.4 s becomes 0, which is raised to
    // 1 so that clients aren't told to retry at once.
    long long seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
    if (seconds <= 0) seconds = 1;
    ex.res.set(field::retry_after, std::to_string(seconds));
    writeJSONRPCError(ex.res, status::too_many_requests, -32000,
                      "rate limit exceeded for this token; please retry after the Retry-After interval");
  };
}

}  // namespace velloran::http
