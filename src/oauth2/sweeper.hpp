// File: oauth2/sweeper.hpp
//
// Sweeper: a background thread that calls a function every `interval` until
// its context ends or the sweeper is destroyed; the destructor stops and
// joins it, so nothing outlives the store it sweeps.
//
//   Sweeper s;
//   s.start(ctx, 1min, [this] { sweep(); });
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/context.hpp"

namespace velloran::oauth2 {

class Sweeper {
 public:
  Sweeper() = default;
  ~Sweeper() { stop(); }
  Sweeper(const Sweeper&) = delete;
  Sweeper& operator=(const Sweeper&) = delete;

  // Sweeper::start(): starts the thread (once; a later call or a
  // non-positive interval does nothing).
  void start(const core::Context& ctx, core::Duration interval, std::function<void()> tick);

  // Sweeper::stop(): ends the thread and waits for it.
  void stop();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    void requestStop();
  };
  // Shared with the cancellation callback, which may still run while the
  // sweeper is being destroyed.
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::mutex startMu_;
  std::thread thread_;
  core::Context::Registration onCancel_;
};

}  // namespace velloran::oauth2
