// File: store/redis_stores.hpp
//
// The Redis forms of the shared stores of store/stores.hpp. Each makes one
// round trip per operation and is atomic on the server, so replicas racing
// on one key see one consistent answer:
//
//   RedisMarkers       SET key 1 NX PX lifetime: of two racing marks, one wins
//   RedisRefreshUses   one script: the first use's time, checked against the grace
//   RedisRevokedFamilies SET family 1 PX (the family's time left); EXISTS
//   RedisBuckets       one script: refill, take, answer the wait (Redis TIME, so
//                      replicas' clocks never disagree about a bucket)
//   RedisFetchLocks    SET lock NX PX; released only by its holder
//   CooldownMarkers    memory first (a marker known here costs no call), then Redis
//
// Failures: markers and refresh uses return the error (the OAuth2 facade
// refuses the code or token), buckets and cooldowns fall back to memory.
// Every failure is reported to Shared::fellBack().
#pragma once

#include <memory>
#include <string>

#include "store/shared.hpp"
#include "store/stores.hpp"

namespace velloran::store {

class RedisMarkers final : public Markers {
 public:
  // `kind` names the keys: "velloranapi:<kind>:<key>".
  RedisMarkers(SharedPtr shared, std::string kind) : shared_(std::move(shared)), kind_(std::move(kind)) {}
  core::Result<bool> Mark(const core::Context& ctx, std::string_view key, core::Duration lifetime) override;

 private:
  SharedPtr shared_;
  std::string kind_;
};

// CooldownMarkers: a marker already known in `memory` answers at once;
// otherwise Redis decides, and memory decides while Redis cannot be reached.
class CooldownMarkers final : public Markers {
 public:
  CooldownMarkers(SharedPtr shared, std::shared_ptr<Markers> memory)
      : redis_(shared, "cooldown"), shared_(std::move(shared)), memory_(std::move(memory)) {}
  core::Result<bool> Mark(const core::Context& ctx, std::string_view key, core::Duration lifetime) override;

 private:
  RedisMarkers redis_;
  SharedPtr shared_;
  std::shared_ptr<Markers> memory_;
};

class RedisRefreshUses final : public RefreshUses {
 public:
  explicit RedisRefreshUses(SharedPtr shared, const core::Clock& clock = core::systemClock())
      : shared_(std::move(shared)), clock_(clock) {}
  core::Result<bool> Use(const core::Context& ctx, std::string_view key, core::Duration grace,
                         core::WallTime hardExpiry) override;

 private:
  SharedPtr shared_;
  const core::Clock& clock_;  // only to turn the token's end into a lifetime
};

class RedisRevokedFamilies final : public RevokedFamilies {
 public:
  explicit RedisRevokedFamilies(SharedPtr shared, const core::Clock& clock = core::systemClock())
      : shared_(std::move(shared)), clock_(clock) {}
  core::Result<bool> Revoked(const core::Context& ctx, std::string_view family) override;
  core::Error Revoke(const core::Context& ctx, std::string_view family, core::WallTime familyEnd) override;

 private:
  SharedPtr shared_;
  const core::Clock& clock_;  // only to turn the family's end into a lifetime
};

// RedisBuckets: the budget of `name` shared by every replica. A bucket's key
// expires once it would have refilled (at most `idle`), so idle buckets go.
class RedisBuckets final : public TokenBuckets {
 public:
  RedisBuckets(SharedPtr shared, std::string name, double ratePerSec, double burst,
               std::shared_ptr<TokenBuckets> fallback, core::Duration idle = std::chrono::hours(1));
  std::pair<bool, core::Duration> Allow(std::string_view key) override;

 private:
  SharedPtr shared_;
  std::string name_;
  double ratePerSec_, burst_;
  std::string rateText_, burstText_, idleMsText_;
  std::shared_ptr<TokenBuckets> fallback_;
};

class RedisFetchLocks final : public FetchLocks {
 public:
  // `lifetime`: how long a lock lives when its holder never releases it.
  explicit RedisFetchLocks(SharedPtr shared, core::Duration lifetime = std::chrono::seconds(15));
  Claim acquire(const core::Context& ctx, std::string_view key) override;
  bool held(const core::Context& ctx, std::string_view key) override;
  void release(const core::Context& ctx, std::string_view key) override;

 private:
  SharedPtr shared_;
  std::string owner_;  // random, per instance: only the holder releases
  std::string lifetimeMs_;
};

}  // namespace velloran::store
