/*
 * Runs a function at a fixed beat on one thread, with the stop flag in a state that the thread
 * co-owns and the cancellation callback holds weakly, so a late callback finds either a live state
 * or none.
 */
#include "oauth2/sweeper.hpp"

namespace velloran::oauth2 {

void Sweeper::State::requestStop() {
  {
    std::lock_guard lock(mu);
    stop = true;
  }
  cv.notify_all();
}

void Sweeper::start(const core::Context& ctx, core::Duration interval, std::function<void()> tick) {
  if (interval <= core::Duration::zero()) return;
  std::lock_guard startLock(startMu_);
  if (thread_.joinable()) return;
  onCancel_ = ctx.onCancel([weak = std::weak_ptr<State>(state_)] {
    if (auto s = weak.lock()) s->requestStop();
  });
  thread_ = std::thread([s = state_, interval, tick = std::move(tick)] {
    auto next = std::chrono::steady_clock::now() + interval;
    std::unique_lock lock(s->mu);
    for (;;) {
      if (s->cv.wait_until(lock, next, [&s] { return s->stop; })) return;
      // Unlocked so that requestStop() need not wait for a running tick.
      lock.unlock();
      tick();
      lock.lock();
      next += interval;
    }
  });
}

void Sweeper::stop() {
  onCancel_.reset();
  state_->requestStop();
  std::lock_guard startLock(startMu_);
  if (thread_.joinable()) thread_.join();
}

}  // namespace velloran::oauth2
