/*
 * Repeats poll, report, test and sleep against one steady-clock deadline.
 */
#include "tools/bulk/poll.hpp"

#include <chrono>

namespace velloran::tools::bulk {

core::Result<WaitResult> WaitForNativeBulkErr(const core::Context& ctx, const PollFunc& poll, core::Duration budget,
                                              core::Duration cadence,
                                              const std::function<void(const PollStatus&)>& onPoll) {
  using Clock = std::chrono::steady_clock;
  const core::SteadyTime deadline = Clock::now() + budget;
  for (;;) {
    auto status = poll(ctx);
    if (!status) return status.error();
    if (onPoll) onPoll(*status);
    if (status->pending == 0) return WaitResult{*status, true};
    // Tested before sleeping, so no time is spent waiting for a poll that would come too late:
    // with a 20s budget and 2s cadence, a pending reading at 18.5s returns done=false at once.
    if (Clock::now() + cadence > deadline) return WaitResult{*status, false};
    if (core::Error err = ctx.sleepFor(cadence)) return core::Wrap("poll cancelled", err);
  }
}

}  // namespace velloran::tools::bulk
