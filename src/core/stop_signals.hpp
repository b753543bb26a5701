// File: core/stop_signals.hpp
//
// StopSignals: while alive, SIGINT and SIGTERM do not end the process but
// call `onStop` (once per signal, from the scope's own thread), so a server
// can stop in order: the stdio session and the HTTP server both stop this
// way. The destructor puts the default handlers back and joins its thread.
//
//   auto [ctx, cancel] = core::Context::background().withCancel();
//   core::StopSignals signals(cancel);  // a signal cancels ctx
//   serve(ctx);
#pragma once

#include <functional>
#include <memory>

namespace velloran::core {

class StopSignals {
 public:
  explicit StopSignals(std::function<void()> onStop);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velloran::core
