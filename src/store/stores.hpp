// File: store/stores.hpp
//
// The kinds of state that replicas behind one load balancer share, each
// behind one narrow interface. Every kind has an in-memory implementation
// (the one a single instance uses) and a Redis one (store/redis_stores.hpp),
// chosen at start-up by VELLORANAPI_REDIS_URL. The result cache's interface
// is cache::Cache<T>; its shared form is store/shared_cache.hpp.
//
//   if (auto first = codes->Mark(ctx, refreshTokenKey(code), ttl); !first) ...;  // store unavailable
//   else if (!*first) ...;                                                      // replayed
//
// Keys handed to a store are never secrets: codes and tokens arrive hashed,
// rate-limit and cache keys carry the SHA-256 scope of an API key.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace velloran::store {

// Markers: single-use markers with an expiry (used authorization codes,
// low-balance notice cooldowns).
class Markers {
 public:
  virtual ~Markers() = default;
  // Markers::Mark(): true when `key` carried no live marker (it now does,
  // for `lifetime`); false while an earlier marker lives; an error when the
  // store cannot tell.
  virtual core::Result<bool> Mark(const core::Context& ctx, std::string_view key, core::Duration lifetime) = 0;
};

// RefreshUses: the refresh tokens already used, each allowed again only
// within a grace after its first use, remembered until the token's own end.
class RefreshUses {
 public:
  virtual ~RefreshUses() = default;
  // RefreshUses::Use(): true for a first use and for a later one within
  // `grace` of the first; false after the grace (or when full); an error
  // when the store cannot tell.
  virtual core::Result<bool> Use(const core::Context& ctx, std::string_view key, core::Duration grace,
                                 core::WallTime hardExpiry) = 0;
};

// RevokedFamilies: the refresh-token families ended because one of their
// tokens was used again after its grace, each remembered until the family's
// own end (after which none of its tokens opens anyway).
class RevokedFamilies {
 public:
  virtual ~RevokedFamilies() = default;
  // RevokedFamilies::Revoked(): whether `family` was revoked; an error when
  // the store cannot tell.
  virtual core::Result<bool> Revoked(const core::Context& ctx, std::string_view family) = 0;
  // RevokedFamilies::Revoke(): `family` revoked until `familyEnd`.
  virtual core::Error Revoke(const core::Context& ctx, std::string_view family, core::WallTime familyEnd) = 0;
};

// TokenBuckets: a token bucket per key. A refused call gets the time until
// one whole token is back.
class TokenBuckets {
 public:
  virtual ~TokenBuckets() = default;
  virtual std::pair<bool, core::Duration> Allow(std::string_view key) = 0;
};

// waitForToken(): the wait of a bucket holding `tokens` (< 1) that refills
// at `ratePerSec`: ⌈(1 - tokens) / rate × 10⁹⌉ ns, at most Duration::max().
core::Duration waitForToken(double tokens, double ratePerSec);

// FetchLocks: who fetches a cache key when several replicas miss it at once.
class FetchLocks {
 public:
  enum class Claim { Won, Lost, Unavailable };
  virtual ~FetchLocks() = default;
  // FetchLocks::acquire(): Won when this caller now holds the lock of `key`;
  // Lost while another holds it.
  virtual Claim acquire(const core::Context& ctx, std::string_view key) = 0;
  // FetchLocks::held(): whether anyone holds the lock of `key` now.
  virtual bool held(const core::Context& ctx, std::string_view key) = 0;
  // FetchLocks::release(): drops the lock of `key` when this caller holds it.
  virtual void release(const core::Context& ctx, std::string_view key) = 0;
};

// key(): the Redis key of `rest` in `kind`: "velloranapi:<kind>:<rest>".
std::string key(std::string_view kind, std::string_view rest);

}  // namespace velloran::store
