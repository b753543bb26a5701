// File: ratelimit/limiter.hpp
//
// Limiter: an in-memory token bucket per key. Each key gets `burst` tokens
// that refill at `ratePerSec`; a call takes one token or is refused with the
// time until a whole token is back. Buckets that stay idle are dropped by an
// optional sweeper (a core::PeriodicTimer), so memory follows the recently
// active keys.
//
//   auto limiter = ratelimit::NewPerMinute(300, 600);
//   limiter->StartSweeper(core::Context::background(), std::chrono::hours(1));
//   auto [ok, wait] = limiter->Allow(fingerprint);  // never the raw secret as key
//
// All operations are safe from any thread. Destroying the limiter stops its
// sweepers and waits for them.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/periodic_timer.hpp"
#include "store/stores.hpp"

namespace velloran::ratelimit {

class Limiter final : public store::TokenBuckets {
 public:
  // Limiter(): `ratePerSec` ≤ 0 or not finite disables the limiter (every call
  // is allowed and no bucket is kept). `clock` must outlive the limiter.
  Limiter(double ratePerSec, double burst, const core::Clock& clock = core::systemClock());
  ~Limiter() override;
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Limiter::Allow(): takes one token from `key`'s bucket (a new key starts
  // full). Refused: the bucket is left as it was, apart from its last-seen
  // time, and the wait is the time until one whole token is back (at most
  // core::Duration::max()).
  std::pair<bool, core::Duration> Allow(std::string_view key) override;

  // Limiter::StartSweeper(): runs sweep(idle) every idle/2 on the timer
  // thread until `ctx` ends or the limiter is destroyed. A non-positive
  // period starts nothing.
  void StartSweeper(const core::Context& ctx, core::Duration idle);

  // Limiter::sweep(): drops the buckets last seen before now - idle.
  void sweep(core::Duration idle);

  // Limiter::size(): the number of buckets held.
  std::size_t size() const;

  double ratePerSec() const { return ratePerSec_; }
  double burst() const { return burst_; }

 private:
  struct entry {
    double tokens;
    core::WallTime lastSeen;
  };

  mutable std::mutex mu_;
  std::unordered_map<std::string, entry> entries_;
  const double ratePerSec_;
  const double burst_;
  const core::Clock& now_;

  std::mutex sweepersMu_;
  std::vector<std::unique_ptr<core::PeriodicTimer>> sweepers_;  // last: stopped first
};

// New(): a limiter refilling `ratePerSec` tokens per second up to `burst`.
std::unique_ptr<Limiter> New(double ratePerSec, double burst,
                             const core::Clock& clock = core::systemClock());

// NewPerMinute(): New with `perMinute` / 60 tokens per second.
std::unique_ptr<Limiter> NewPerMinute(double perMinute, double burst,
                                      const core::Clock& clock = core::systemClock());

}  // namespace velloran::ratelimit
