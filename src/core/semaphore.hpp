// File: core/semaphore.hpp
//
// Semaphore: a counting semaphore whose wait gives up when a context ends,
// so work queued behind a limit stops as soon as its request is cancelled
// or out of time.
//
//   core::Semaphore slots(10);
//   if (core::Error err = slots.acquire(ctx)) return err;  // the context ended first
//   core::Semaphore::Slot held(slots);                      // released on every way out
//
// Safe from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "core/context.hpp"

namespace velloran::core {

class Semaphore {
 public:
  // A semaphore with `slots` free slots (at least one).
  explicit Semaphore(std::size_t slots);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Semaphore::acquire(): takes a slot, waiting while none is free. Returns
  // none once the slot is taken, or the context's error (and takes nothing)
  // when `ctx` ends first, also when it had already ended.
  Error acquire(const Context& ctx);

  // Semaphore::release(): gives back a slot taken by acquire().
  void release();

  // Slot: gives back an acquired slot when it goes out of scope.
  class Slot {
   public:
    explicit Slot(Semaphore& s) : s_(s) {}
    ~Slot() { s_.release(); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    Semaphore& s_;
  };

 private:
  // Shared with the cancellation callbacks, which may still run (and find
  // nothing to wake) after a waiter has returned and the semaphore is gone.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t free = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace velloran::core
