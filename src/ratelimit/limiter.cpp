#include "ratelimit/limiter.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>

namespace velloran::ratelimit {

namespace {
double finiteOrZero(double v) { return std::isfinite(v) ? v : 0; }
}  // namespace

// One background sweeper. Shared with the cancel callback of its context, so
// a late callback never touches a destroyed limiter.
struct Limiter::Sweeper {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;
  core::Context::Registration onCancel;

  void requestStop() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
  }
};

Limiter::Limiter(double ratePerSec, double burst, const core::Clock& clock)
    : ratePerSec_(finiteOrZero(ratePerSec)), burst_(finiteOrZero(burst)), now_(clock) {}

Limiter::~Limiter() {
  std::vector<std::shared_ptr<Sweeper>> sweepers;
  {
    std::lock_guard lock(sweepersMu_);
    sweepers.swap(sweepers_);
  }
  for (auto& s : sweepers) {
    s->onCancel.reset();
    s->requestStop();
    if (s->thread.joinable()) s->thread.join();
  }
}

std::pair<bool, core::Duration> Limiter::Allow(std::string_view key) {
  if (ratePerSec_ <= 0) return {true, core::Duration::zero()};

  std::lock_guard lock(mu_);
  const core::WallTime now = now_.now();
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) it = entries_.emplace(std::string(key), entry{burst_, now}).first;
  entry& e = it->second;

  const double elapsed = std::chrono::duration<double>(now - e.lastSeen).count();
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
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.lastSeen < cutoff; });
}

std::size_t Limiter::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void Limiter::StartSweeper(const core::Context& ctx, core::Duration idle) {
  const core::Duration period = idle / 2;
  if (period <= core::Duration::zero()) return;

  auto s = std::make_shared<Sweeper>();
  s->onCancel = ctx.onCancel([weak = std::weak_ptr<Sweeper>(s)] {
    if (auto live = weak.lock()) live->requestStop();
  });
  s->thread = std::thread([this, s = s.get(), ctx, idle, period] {
    auto next = std::chrono::steady_clock::now() + period;
    for (;;) {
      {
        std::unique_lock lock(s->mu);
        auto until = next;
        if (auto d = ctx.deadline(); d && *d < until) until = *d;
        s->cv.wait_until(lock, until, [s] { return s->stop; });
        if (s->stop) return;
      }
      if (ctx.done()) return;
      if (std::chrono::steady_clock::now() < next) continue;  // spurious wake-up
      sweep(idle);
      next += period;
    }
  });
  std::lock_guard lock(sweepersMu_);
  sweepers_.push_back(std::move(s));
}

std::unique_ptr<Limiter> New(double ratePerSec, double burst, const core::Clock& clock) {
  return std::make_unique<Limiter>(ratePerSec, burst, clock);
}

std::unique_ptr<Limiter> NewPerMinute(double perMinute, double burst, const core::Clock& clock) {
  return std::make_unique<Limiter>(perMinute / 60, burst, clock);
}

}  // namespace velloran::ratelimit
