// File: tools/bulk/fanout.hpp
//
// RunFanout: one single-input lookup per input, with bounded concurrency, a
// per-row deadline, a deadline for the whole call, and an abort of every
// unfinished row once one row hits a terminal rate limit (a monthly quota:
// the next requests would only burn calls against it).
//
//   auto rows = bulk::RunFanout(ctx, inputs, {.concurrency = 10, .perRowTimeout = 1500ms,
//                                             .wallTimeout = 20s},
//                               [&](const core::Context& rowCtx, const std::string& input) -> bulk::RowOutcome {
//                                 auto answer = client.GetDNSLookup(rowCtx, key, {.DomainName = input});
//                                 if (!answer) return *bulk::ClassifyUpstreamError(answer.error());
//                                 return std::move(*answer);
//                               });
//
// Rows come back in input order, one per input (duplicates included). The
// inputs queue as tasks on a small pool of this call's own, at most
// `concurrency` threads, which bounds the rows in flight: a call never holds a
// thread per input, and a cancelled call starts no further row (a task that
// gets its turn after the end returns at once) and cancels the contexts of
// the rows in flight. Every
// thread is joined before RunFanout returns, so the row function must
// honour its context (the upstream client does).
#pragma once

#include <boost/json/object.hpp>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/context.hpp"
#include "tools/bulk/envelope.hpp"

namespace velloran::tools::bulk {

// RowOutcome: what a row function returns: the upstream object, or the row's error.
using RowOutcome = std::variant<boost::json::object, BulkRowError>;

// RowFunc: one input's lookup. Called from several threads at once.
using RowFunc = std::function<RowOutcome(const core::Context& rowCtx, const std::string& input)>;

struct FanoutOptions {
  int concurrency = 10;  // rows in flight at once; 0 or less counts as 1
  core::Duration perRowTimeout = std::chrono::milliseconds(1500);
  core::Duration wallTimeout = std::chrono::seconds(20);
  // Called after each row its task finished (OK or its own error), with the
  // number finished so far; from the row's thread, so it must be quick.
  std::function<void(std::size_t finished)> onRowDone{};
};

struct FanoutResult {
  std::vector<BulkRowResult> rows;  // one per input, in input order
  bool wallExpired = false;         // the wall context had ended when all rows were done
};

// The fixed texts of the rows the fan-out itself fails.
inline constexpr std::string_view kAbortedMessage = "aborted: a sibling row hit a terminal upstream limit";
inline constexpr std::string_view kRowDeadlineMessage = "per-row deadline exceeded";
inline constexpr std::string_view kWallDeadlineMessage = "wall deadline exceeded before row completed";

// RunFanout(): see the file comment. A row whose function succeeds after
// its own deadline (or the wall deadline) is "TIMEOUT"; rows that never
// finished are "ABORTED_BY_TERMINAL" after a terminal limit, else "TIMEOUT"
// with the wall message.
FanoutResult RunFanout(const core::Context& ctx, std::span<const std::string> inputs, const FanoutOptions& options,
                       const RowFunc& row);

}  // namespace velloran::tools::bulk
