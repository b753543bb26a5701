// File: core/periodic_timer.hpp
//
// PeriodicTimer: calls a function every `interval` until its context ends,
// stop() is called or the timer is destroyed. Every timer of the process (the
// OAuth2 stores' sweeps, the rate limiters' sweeps) runs on one shared timer
// thread: it starts with the first timer and is joined when the last one
// stops, so a hosted process holds one such thread instead of one per sweep,
// and none outlives the timers that needed it.
//
//   core::PeriodicTimer sweeper;
//   sweeper.start(ctx, 1min, [this] { sweep(); });
//   ...  // ~PeriodicTimer(): the function is not running and never runs again
//
// Ticks of all timers run one at a time on that thread, so a tick must be
// short (a sweep of a map). A tick that falls behind is followed at once by
// the next one. A tick must not throw; one that does is skipped.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "core/clock.hpp"
#include "core/context.hpp"

namespace velloran::core {

class PeriodicTimer {
 public:
  PeriodicTimer() = default;
  ~PeriodicTimer() { stop(); }
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  // PeriodicTimer::start(): the first call schedules `tick` to run every
  // `interval` from now; a later call, or a non-positive interval, does
  // nothing. The timer ends by itself when `ctx` is cancelled or reaches its
  // deadline.
  void start(const Context& ctx, Duration interval, std::function<void()> tick);

  // PeriodicTimer::stop(): no tick runs after it returns (called from the
  // timer's own tick, it only prevents the next ones).
  void stop();

  struct Entry;

 private:
  std::mutex mu_;
  std::shared_ptr<Entry> entry_;
  Context::Registration onCancel_;
};

}  // namespace velloran::core
