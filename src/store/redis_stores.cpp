#include "store/redis_stores.hpp"

#include <chrono>
#include <cmath>
#include <fmt/format.h>

#include "core/hex.hpp"
#include "core/crypto.hpp"
#include "core/no_destructor.hpp"

namespace velloran::store {

namespace {

using std::chrono::milliseconds;

// Milliseconds of `d`, rounded up so that a lifetime never shrinks.
long long ceilMs(core::Duration d) { return std::chrono::ceil<milliseconds>(d).count(); }

// First use of a refresh token: KEYS[1] the token's key; ARGV[1] the grace
// and ARGV[2] the time left to the token's end, both in ms. The value is the
// first use's time in ms (Redis TIME).
const redis::Script& refreshUseScript() {
  static const core::NoDestructor<redis::Script> s(R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local first = redis.call('GET', KEYS[1])
if first then
  if now - tonumber(first) <= tonumber(ARGV[1]) then return 1 end
  return 0
end
local left = tonumber(ARGV[2])
if left > 0 then redis.call('SET', KEYS[1], string.format('%.0f', now), 'PX', left) end
return 1
)lua");
  return *s;
}

// Token bucket: KEYS[1] the bucket; ARGV[1] tokens per second, ARGV[2] the
// burst, ARGV[3] the key's lifetime in ms. A new bucket starts full; a
// refused call leaves the tokens but moves the last-seen time. Answers
// {allowed, tokens left}.
const redis::Script& bucketScript() {
  static const core::NoDestructor<redis::Script> s(R"lua(
local rate = tonumber(ARGV[1])
local burst = tonumber(ARGV[2])
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000000 + tonumber(t[2])
local b = redis.call('HMGET', KEYS[1], 'tokens', 'seen')
local tokens = tonumber(b[1])
local seen = tonumber(b[2])
if tokens == nil or seen == nil then
  tokens = burst
  seen = now
end
local elapsed = (now - seen) / 1000000
if elapsed > 0 then tokens = math.min(burst, tokens + elapsed * rate) end
local allowed = 0
if tokens >= 1 then
  tokens = tokens - 1
  allowed = 1
end
redis.call('HSET', KEYS[1], 'tokens', string.format('%.17g', tokens), 'seen', string.format('%.0f', now))
redis.call('PEXPIRE', KEYS[1], ARGV[3])
return {allowed, string.format('%.17g', tokens)}
)lua");
  return *s;
}

// Releases a fetch lock only for its holder: KEYS[1] the lock, ARGV[1] the holder.
const redis::Script& unlockScript() {
  static const core::NoDestructor<redis::Script> s(R"lua(
if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end
return 0
)lua");
  return *s;
}

}  // namespace

core::Result<bool> RedisMarkers::Mark(const core::Context& ctx, std::string_view key, core::Duration lifetime) {
  const long long ms = ceilMs(lifetime);
  if (ms <= 0) return true;  // a marker that expires at once never refuses
  auto r = shared_->client().command(ctx, {"SET", store::key(kind_, key), "1", "NX", "PX", std::to_string(ms)});
  if (!r) {
    shared_->fellBack(r.error());
    return r.error();
  }
  return !r->nil();
}

core::Result<bool> CooldownMarkers::Mark(const core::Context& ctx, std::string_view key, core::Duration lifetime) {
  auto local = memory_->Mark(ctx, key, lifetime);
  if (!local || !*local) return local;
  auto shared = redis_.Mark(ctx, key, lifetime);
  if (!shared) return true;  // memory decided; Redis' failure is logged
  return *shared;
}

core::Result<bool> RedisRefreshUses::Use(const core::Context& ctx, std::string_view key, core::Duration grace,
                                         core::WallTime hardExpiry) {
  const std::string keys[] = {store::key("refresh", key)};
  const std::string args[] = {std::to_string(std::chrono::floor<milliseconds>(grace).count()),
                              std::to_string(ceilMs(hardExpiry - clock_.now()))};
  auto r = shared_->client().eval(ctx, refreshUseScript(), keys, args);
  if (!r) {
    shared_->fellBack(r.error());
    return r.error();
  }
  return r->kind == redis::Reply::Kind::Integer && r->integer == 1;
}

core::Result<bool> RedisRevokedFamilies::Revoked(const core::Context& ctx, std::string_view family) {
  auto r = shared_->client().command(ctx, {"EXISTS", store::key("family", family)});
  if (!r) {
    shared_->fellBack(r.error());
    return r.error();
  }
  return r->kind == redis::Reply::Kind::Integer && r->integer > 0;
}

core::Error RedisRevokedFamilies::Revoke(const core::Context& ctx, std::string_view family,
                                         core::WallTime familyEnd) {
  const long long ms = ceilMs(familyEnd - clock_.now());
  if (ms <= 0) return {};  // the family has ended: none of its tokens opens
  auto r = shared_->client().command(ctx, {"SET", store::key("family", family), "1", "PX", std::to_string(ms)});
  if (!r) {
    shared_->fellBack(r.error());
    return r.error();
  }
  return {};
}

RedisBuckets::RedisBuckets(SharedPtr shared, std::string name, double ratePerSec, double burst,
                           std::shared_ptr<TokenBuckets> fallback, core::Duration idle)
    : shared_(std::move(shared)),
      name_(std::move(name)),
      ratePerSec_(std::isfinite(ratePerSec) ? ratePerSec : 0),
      burst_(std::isfinite(burst) ? burst : 0),
      fallback_(std::move(fallback)) {
  rateText_ = fmt::format("{:.17g}", ratePerSec_);
  burstText_ = fmt::format("{:.17g}", burst_);
  // A bucket idle for its whole refill is full again, the same as a new one.
  double refillMs = ratePerSec_ > 0 ? std::ceil(burst_ / ratePerSec_ * 1000) + 1000 : 0;
  const double idleMs = static_cast<double>(std::chrono::ceil<milliseconds>(idle).count());
  if (!(refillMs < idleMs)) refillMs = idleMs;
  idleMsText_ = std::to_string(std::max<long long>(1000, static_cast<long long>(refillMs)));
}

std::pair<bool, core::Duration> RedisBuckets::Allow(std::string_view key) {
  if (ratePerSec_ <= 0) return {true, core::Duration::zero()};
  const std::string keys[] = {store::key("rl", name_ + ":" + std::string(key))};
  const std::string args[] = {rateText_, burstText_, idleMsText_};
  auto r = shared_->client().eval(core::Context::background(), bucketScript(), keys, args);
  if (r && r->kind == redis::Reply::Kind::Array && r->elements.size() == 2) {
    if (r->elements[0].integer == 1) return {true, core::Duration::zero()};
    return {false, waitForToken(std::strtod(r->elements[1].text.c_str(), nullptr), ratePerSec_)};
  }
  shared_->fellBack(r ? core::Error::New("unexpected answer of the rate-limit script") : r.error());
  return fallback_->Allow(key);
}

RedisFetchLocks::RedisFetchLocks(SharedPtr shared, core::Duration lifetime)
    : shared_(std::move(shared)), lifetimeMs_(std::to_string(std::max(1LL, ceilMs(lifetime)))) {
  auto raw = core::randomBytes(16);
  owner_ = raw ? core::hexEncode(*raw) : std::to_string(reinterpret_cast<std::uintptr_t>(this));
}

FetchLocks::Claim RedisFetchLocks::acquire(const core::Context& ctx, std::string_view key) {
  auto r = shared_->client().command(ctx, {"SET", store::key("lock", key), owner_, "NX", "PX", lifetimeMs_});
  if (!r) {
    shared_->fellBack(r.error());
    return Claim::Unavailable;
  }
  return r->nil() ? Claim::Lost : Claim::Won;
}

bool RedisFetchLocks::held(const core::Context& ctx, std::string_view key) {
  auto r = shared_->client().command(ctx, {"EXISTS", store::key("lock", key)});
  return r && r->integer == 1;
}

void RedisFetchLocks::release(const core::Context& ctx, std::string_view key) {
  const std::string keys[] = {store::key("lock", key)};
  const std::string args[] = {owner_};
  // A lock left behind expires by itself; a failure here needs nothing else.
  (void)shared_->client().eval(ctx, unlockScript(), keys, args);
}

}  // namespace velloran::store
