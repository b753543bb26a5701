// File: tools/bulk/poll.hpp
//
// WaitForNativeBulkErr: waits a bounded time for an upstream bulk job,
// polling it at a fixed cadence on the calling thread. The first poll is
// immediate; the wait ends when a poll reports nothing pending, when the
// next poll would fall after the budget, when a poll fails, or when the
// request ends ("poll cancelled: context canceled").
//
//   auto waited = bulk::WaitForNativeBulkErr(ctx, poll, 20s, 2s);
//   if (!waited) return failure(*bulk::ClassifyUpstreamError(waited.error()));
//   if (waited->done) ...  // map the rows; else hand over a job ID
#pragma once

#include <cstdint>
#include <functional>

#include "core/context.hpp"
#include "core/error.hpp"

namespace velloran::tools::bulk {

// PollStatus: one poll's reading. What the counts mean depends on the job
// kind; pending 0 means finished.
struct PollStatus {
  std::int64_t pending = 0;
  std::int64_t processed = 0;
  std::int64_t total = 0;
};

using PollFunc = std::function<core::Result<PollStatus>(const core::Context& ctx)>;

struct WaitResult {
  PollStatus status;  // the last poll's
  bool done = false;
};

// WaitForNativeBulkErr(): see the file comment. `onPoll`, when set, sees
// every successful poll's reading (for progress reports).
core::Result<WaitResult> WaitForNativeBulkErr(const core::Context& ctx, const PollFunc& poll, core::Duration budget,
                                              core::Duration cadence,
                                              const std::function<void(const PollStatus&)>& onPoll = {});

}  // namespace velloran::tools::bulk
