#include "tools/bulk/fanout.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/worker_pool.hpp"

namespace velloran::tools::bulk {

namespace {

BulkRowError rowError(std::string_view code, std::string_view message) {
  return BulkRowError{.Code = std::string(code), .Message = std::string(message)};
}

bool untouched(const BulkRowResult& row) { return !row.OK && !row.Error; }

// One RunFanout call: everything its tasks share. It lives on the caller's
// stack; the caller waits for every task before it reads a row or returns.
class Fanout {
 public:
  Fanout(const core::Context& ctx, std::span<const std::string> inputs, const FanoutOptions& options,
         const RowFunc& fn)
      : inputs_(inputs),
        options_(options),
        fn_(fn),
        remaining_(inputs.size()) {
    rows_.resize(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) rows_[i].Input = inputs[i];
    std::tie(wallCtx_, cancelWall_) = ctx.withTimeout(options.wallTimeout);
    std::tie(abortCtx_, cancelAbort_) = wallCtx_.withCancel();
  }

  ~Fanout() {
    cancelAbort_();
    cancelWall_();
  }

  FanoutResult run() {
    const std::size_t n = inputs_.size();
    if (n > 0) {
      // The pool's threads are the call's row slots: at most `concurrency`
      // rows run at once, the others wait their turn in input order.
      const std::size_t threads = std::min<std::size_t>(n, static_cast<std::size_t>(std::max(options_.concurrency, 1)));
      core::WorkerPool pool({.maxThreads = threads});
      for (std::size_t i = 0; i < n; ++i) {
        // Tasks start in input order. Should no thread start at all, the
        // task runs here, so every row is still accounted for.
        if (!pool.submit([this, i] { task(i); })) task(i);
      }
      {
        std::unique_lock lock(mu_);
        done_.wait(lock, [this] { return remaining_ == 0; });
      }
      pool.drain();  // every task has returned: this only joins the threads
    }

    const bool aborted = aborted_.load();
    const bool wallExpired = wallCtx_.done();
    for (BulkRowResult& row : rows_) {
      if (!untouched(row)) continue;
      row.Error = aborted ? rowError("ABORTED_BY_TERMINAL", kAbortedMessage)
                          : rowError("TIMEOUT", kWallDeadlineMessage);
    }
    return FanoutResult{std::move(rows_), wallExpired};
  }

 private:
  void task(std::size_t i) {
    if (runRow(i) && options_.onRowDone) options_.onRowDone(finished_.fetch_add(1) + 1);
    std::lock_guard lock(mu_);
    if (--remaining_ == 0) done_.notify_all();  // under the lock: the caller may return right after
  }

  // runRow(): the row's lookup; true when the row got its final state here.
  bool runRow(std::size_t i) {
    if (abortCtx_.done()) return false;  // the call ended or aborted before the row's turn

    auto [rowCtx, cancelRow] = abortCtx_.withTimeout(options_.perRowTimeout);
    RowOutcome outcome = fn_(rowCtx, inputs_[i]);
    const core::Error ended = rowCtx.err();
    cancelRow();

    BulkRowResult& row = rows_[i];
    if (auto* err = std::get_if<BulkRowError>(&outcome)) {
      bool expected = false;
      if (err->Terminal && aborted_.compare_exchange_strong(expected, true)) {
        cancelAbort_();  // stops every row still waiting or running
        row.Error = std::move(*err);
      } else if (aborted_.load() && ended) {
        row.Error = rowError("ABORTED_BY_TERMINAL", kAbortedMessage);
      } else {
        row.Error = std::move(*err);
      }
      return true;
    }
    if (!ended) {
      row.OK = true;
      row.Data = std::move(std::get<boost::json::object>(outcome));
      return true;
    }
    if (core::is(ended, core::errDeadlineExceeded())) {
      row.Error = rowError("TIMEOUT", kRowDeadlineMessage);
      return true;
    }
    return false;  // cancelled: an abort or the request's own end; the post-pass decides
  }

  const std::span<const std::string> inputs_;
  const FanoutOptions& options_;
  const RowFunc& fn_;
  std::vector<BulkRowResult> rows_;  // row i is written by task i only, until all are done

  core::Context wallCtx_ = core::Context::background();   // ends at the wall deadline
  core::Context abortCtx_ = core::Context::background();  // also ends at a terminal limit
  core::CancelFunc cancelWall_, cancelAbort_;
  std::atomic<bool> aborted_{false};
  std::atomic<std::size_t> finished_{0};

  std::mutex mu_;
  std::condition_variable done_;
  std::size_t remaining_;
};

}  // namespace

FanoutResult RunFanout(const core::Context& ctx, std::span<const std::string> inputs, const FanoutOptions& options,
                       const RowFunc& row) {
  Fanout fanout(ctx, inputs, options, row);
  return fanout.run();
}

}  // namespace velloran::tools::bulk
