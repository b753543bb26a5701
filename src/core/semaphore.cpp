#include "core/semaphore.hpp"

namespace velloran::core {

Semaphore::Semaphore(std::size_t slots) : state_(std::make_shared<State>()) {
  state_->free = slots == 0 ? 1 : slots;
}

Error Semaphore::acquire(const Context& ctx) {
  State& s = *state_;
  // A cancellation wakes the waiters; a deadline ends the timed wait. The
  // callback takes the lock, so it cannot slip in between the check of the
  // context and the wait.
  const Context::Registration wake = ctx.onCancel([weak = std::weak_ptr<State>(state_)] {
    if (const auto state = weak.lock()) {
      std::lock_guard lock(state->mu);
      state->cv.notify_all();
    }
  });
  std::unique_lock lock(s.mu);
  for (;;) {
    if (Error err = ctx.err()) return err;
    if (s.free > 0) {
      --s.free;
      return {};
    }
    if (const auto deadline = ctx.deadline()) {
      s.cv.wait_until(lock, *deadline);
    } else {
      s.cv.wait(lock);
    }
  }
}

void Semaphore::release() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    ++s.free;
  }
  s.cv.notify_all();
}

}  // namespace velloran::core
