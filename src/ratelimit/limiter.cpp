/*
 * Settles a key's token bucket only when that key calls: the time since its last call becomes
 * tokens, capped at the burst, and then one token is taken or a wait is returned. One mutex guards
 * the bucket map and another the list of sweep timers, which drop idle buckets.
 */
#include "ratelimit/limiter.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace velloran::ratelimit {

namespace {
// Turns NaN and the infinities into 0; for the rate that means Allow lets every call through.
double finiteOrZero(double v) { return std::isfinite(v) ? v : 0; }
}  // namespace

Limiter::Limiter(double ratePerSec, double burst, const core::Clock& clock)
    : ratePerSec_(finiteOrZero(ratePerSec)), burst_(finiteOrZero(burst)), now_(clock) {}

Limiter::~Limiter() = default;

std::pair<bool, core::Duration> Limiter::Allow(std::string_view key) {
  if (ratePerSec_ <= 0) return {true, core::Duration::zero()};

  std::lock_guard lock(mu_);
  const core::WallTime now = now_.now();
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) it = entries_.emplace(std::string(key), entry{burst_, now}).first;
  entry& e = it->second;

  const double elapsed = std::chrono::duration<double>(now - e.lastSeen).count();
  // At 5 tokens per second, 10 left and 2 s idle make 20. A clock that stepped back gives a
  // negative span and adds nothing.
  if (elapsed > 0) e.tokens = std::min(burst_, e.tokens + elapsed * ratePerSec_);
  e.lastSeen = now;

  if (e.tokens >= 1) {
    e.tokens -= 1;
    return {true, core::Duration::zero()};
  }
  return {false, store::waitForToken(e.tokens, ratePerSec_)};
}

void Limiter::sweep(core::Duration idle) {
  const core::WallTime cutoff = now_.now() - std::chrono::duration_cast<core::WallTime::duration>(idle);
  std::lock_guard lock(mu_);
  // A dropped key starts again with a full burst, so idle should be no shorter than a full refill:
  // 600 tokens at 5 per second take 120 s.
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.lastSeen < cutoff; });
}

std::size_t Limiter::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void Limiter::StartSweeper(const core::Context& ctx, core::Duration idle) {
  // With an idle time of one hour the sweep runs every 30 minutes, so a bucket goes roughly 60 to
  // 90 minutes after its last use.
  const core::Duration period = idle / 2;
  if (period <= core::Duration::zero()) return;
  std::lock_guard lock(sweepersMu_);
  sweepers_.push_back(std::make_unique<core::PeriodicTimer>());
  sweepers_.back()->start(ctx, period, [this, idle] { sweep(idle); });
}

std::unique_ptr<Limiter> New(double ratePerSec, double burst, const core::Clock& clock) {
  return std::make_unique<Limiter>(ratePerSec, burst, clock);
}

std::unique_ptr<Limiter> NewPerMinute(double perMinute, double burst, const core::Clock& clock) {
  return std::make_unique<Limiter>(perMinute / 60, burst, clock);
}

}  // namespace velloran::ratelimit
