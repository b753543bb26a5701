// The fan-out engine over fake row functions, the polling loop over fake
// polls, and the progress throttle over a captured sink.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "tools/bulk/fanout.hpp"
#include "tools/bulk/poll.hpp"
#include "tools/bulk/progress.hpp"
#include "unit/mcp/fixtures.hpp"

namespace velloran::tools::bulk {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Both deadlines are far longer than the fake rows need, so a TIMEOUT can appear only in tests
// that shorten one of them or make a row wait.
const FanoutOptions kQuick{.concurrency = 3, .perRowTimeout = 10s, .wallTimeout = 30s};

// Gives "in0" up to "in" followed by n-1, all distinct, so that a row can be traced back to its
// position.
std::vector<std::string> inputs(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("in" + std::to_string(i));
  return out;
}

// summary(): each row as "input:ok" or "input:CODE".
std::vector<std::string> summary(const std::vector<BulkRowResult>& rows) {
  // "untouched" marks a row with neither a success nor an error. No expected list contains it, so
  // a row the engine forgot to fill shows up as a mismatch instead of an empty Error being
  // dereferenced.
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Input + ":" + (r.OK ? "ok" : r.Error ? r.Error->Code : "untouched"));
  return out;
}

// Calls: the inputs a row function was called with, and the most rows it
// saw in flight at once.
struct Calls {
  // Guards the other members, since the engine may run row functions on several threads. The tests
  // read `seen` and `most` without it, but only after RunFanout has returned.
  std::mutex mu;
  std::vector<std::string> seen;
  int inFlight = 0, most = 0;
  void enter(const std::string& in) {
    std::lock_guard lock(mu);
    seen.push_back(in);
    // Increments before comparing, so the row now entering is part of the count: with two rows
    // inside, a third makes `most` 3.
    most = std::max(most, ++inFlight);
  }
  // Must follow each enter(); a missed call would leave inFlight too high and overstate `most` for
  // later rows.
  void leave() {
    std::lock_guard lock(mu);
    --inFlight;
  }
};

// Latch: counts arrivals; wait() returns once `n` have arrived.
class Latch {
 public:
  void arrive() {
    std::lock_guard lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  // Tests the count, not the notification, so an arrival before the wait is not lost and a
  // spurious wake-up does no harm. The count never goes down, so a later wait for the same number
  // returns at once.
  void wait(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Mixes a duplicate and one failing row into 13 inputs. The rows must come back by input position,
// whatever order they finish in, and the failure of "in5" must leave its siblings alone.
TEST(RunFanout, RowsInInputOrderDuplicatesIncluded) {
  std::vector<std::string> in = inputs(12);
  in.push_back("in3");  // a duplicate is its own row and its own call
  Calls calls;
  std::set<std::size_t> reported;
  std::mutex reportedMu;
  FanoutOptions options = kQuick;
  // Collects the running counts in a set: a count reported twice would shrink it below 13. The
  // lock is there because rows finishing on different threads may report at the same time.
  options.onRowDone = [&](std::size_t done) {
    std::lock_guard lock(reportedMu);
    reported.insert(done);
  };
  const FanoutResult out = RunFanout(core::Context::background(), in, options,
                                     [&](const core::Context&, const std::string& input) -> RowOutcome {
                                       calls.enter(input);
                                       calls.leave();
                                       // A row function returns either an error or its data;
                                       // RowOutcome takes both, and the engine turns them into a
                                       // row that is failed or OK.
                                       if (input == "in5") return BulkRowError{.Code = "UPSTREAM_ERROR", .Message = "no"};
                                       return json::object{{"echo", input}};
                                     });
  // Asserted because the loop below indexes out.rows by input position.
  ASSERT_EQ(out.rows.size(), 13u);
  for (std::size_t i = 0; i < in.size(); ++i) {
    SCOPED_TRACE(in[i]);
    EXPECT_EQ(out.rows[i].Input, in[i]);
    if (in[i] == "in5") {
      EXPECT_FALSE(out.rows[i].OK);
      EXPECT_EQ(out.rows[i].Error->Message, "no");
    } else {
      EXPECT_TRUE(out.rows[i].OK);
      EXPECT_EQ(out.rows[i].Data, json::parse(R"({"echo":")" + in[i] + R"("})"));
    }
  }
  EXPECT_FALSE(out.wallExpired);
  EXPECT_EQ(std::count(calls.seen.begin(), calls.seen.end(), "in3"), 2);
  // At most, not exactly, three: these rows end so quickly that scheduling decides whether any
  // overlap.
  EXPECT_LE(calls.most, 3);
  EXPECT_EQ(reported.size(), 13u) << "every finished row is counted once";
  EXPECT_EQ(*reported.rbegin(), 13u);
}

// Zero and negative limits must still run every row, one by one, rather than start no worker and
// hang or return unfilled rows.
TEST(RunFanout, ConcurrencyZeroCountsAsOne) {
  for (int concurrency : {0, -4}) {
    SCOPED_TRACE(concurrency);
    Calls calls;
    FanoutOptions options = kQuick;
    options.concurrency = concurrency;
    const auto out = RunFanout(core::Context::background(), inputs(6), options,
                               [&](const core::Context&, const std::string& input) -> RowOutcome {
                                 calls.enter(input);
                                 // Gives up the processor while the row counts as in flight, so a
                                 // second worker, if there were one, would have a chance to enter
                                 // and push `most` to 2.
                                 std::this_thread::yield();
                                 calls.leave();
                                 return json::object{};
                               });
    EXPECT_EQ(calls.most, 1);
    EXPECT_EQ(calls.seen, inputs(6)) << "one at a time, in input order";
  }
}

TEST(RunFanout, ASuccessAfterTheRowDeadlineIsATimeout) {
  FanoutOptions options = kQuick;
  // Applies to each row on its own. "fast" has the same 5 ms but returns without waiting.
  options.perRowTimeout = 5ms;
  const auto out = RunFanout(core::Context::background(), std::vector<std::string>{"slow", "fast"}, options,
                             [](const core::Context& ctx, const std::string& input) -> RowOutcome {
                               // sleepFor ends early when the context does, so this lasts about 5
                               // ms. The function then returns a success all the same, and the
                               // engine has to notice that the deadline has passed and drop it.
                               if (input == "slow") (void)ctx.sleepFor(10min);  // until its deadline
                               return json::object{{"late", true}};
                             });
  EXPECT_THAT(summary(out.rows), ElementsAre("slow:TIMEOUT", "fast:ok"));
  EXPECT_EQ(out.rows[0].Error->Message, "per-row deadline exceeded");
  EXPECT_TRUE(out.rows[0].Data.is_null()) << "the late data is dropped";
  // A row's own deadline must not be reported as the end of the whole call.
  EXPECT_FALSE(out.wallExpired);
}

TEST(RunFanout, ATerminalLimitStartsNoFurtherRow) {
  Calls calls;
  FanoutOptions options = kQuick;
  // One row at a time makes the order certain: "in0" is done and "in2" not yet started when "in1"
  // hits the limit.
  options.concurrency = 1;
  const auto out = RunFanout(core::Context::background(), inputs(5), options,
                             [&](const core::Context&, const std::string& input) -> RowOutcome {
                               calls.enter(input);
                               calls.leave();
                               if (input == "in1") {
                                 return BulkRowError{.Code = "RATE_LIMITED", .Message = "quota", .Terminal = true};
                               }
                               return json::object{};
                             });
  EXPECT_THAT(calls.seen, ElementsAre("in0", "in1"));
  EXPECT_THAT(summary(out.rows), ElementsAre("in0:ok", "in1:RATE_LIMITED", "in2:ABORTED_BY_TERMINAL",
                                             "in3:ABORTED_BY_TERMINAL", "in4:ABORTED_BY_TERMINAL"));
  EXPECT_TRUE(out.rows[1].Error->Terminal);
  // Only the row that met the limit is terminal. The aborted rows are consequences of it and keep
  // the flag off.
  EXPECT_FALSE(out.rows[2].Error->Terminal);
  EXPECT_EQ(out.rows[4].Error->Message, "aborted: a sibling row hit a terminal upstream limit");
}

TEST(RunFanout, ATerminalLimitCancelsTheRowsInFlight) {
  // Holds "limit" back until "hold" is running. Without it the limit could strike before "hold"
  // had started, and the test would no longer cover a row in flight.
  Latch started;
  std::atomic<int> calls{0};
  const auto out = RunFanout(
      core::Context::background(), std::vector<std::string>{"hold", "limit", "later"},
      FanoutOptions{.concurrency = 2, .perRowTimeout = 10min, .wallTimeout = 10min},
      [&](const core::Context& ctx, const std::string& input) -> RowOutcome {
        ++calls;
        if (input == "hold") {
          started.arrive();
          // Both deadlines are ten minutes, so only the abort can end this sleep soon; if the
          // engine did not cancel the row's context, the test would stall here.
          const core::Error ended = ctx.sleepFor(10min);  // until the abort
          return BulkRowError{.Code = "UPSTREAM_ERROR", .Message = ended.text()};
        }
        if (input == "limit") {
          started.wait(1);
          return BulkRowError{.Code = "RATE_LIMITED", .Message = "quota", .Terminal = true};
        }
        return json::object{};
      });
  // "hold" itself returned UPSTREAM_ERROR, but the engine relabels it as aborted, while "limit"
  // keeps the code it reported.
  EXPECT_THAT(summary(out.rows), ElementsAre("hold:ABORTED_BY_TERMINAL", "limit:RATE_LIMITED", "later:ABORTED_BY_TERMINAL"));
  EXPECT_EQ(calls.load(), 2) << "the row after the limit never ran";
}

TEST(RunFanout, ACancelledCallStartsNothingMoreAndEndsItsRows) {
  auto [ctx, cancel] = core::Context::background().withCancel();
  Latch started;
  std::atomic<int> calls{0};
  // Cancels from another thread, because RunFanout blocks this one. Waiting for two arrivals means
  // both slots are taken at that moment, which makes the count of exactly two calls certain.
  std::thread canceller([&, cancel = cancel] {
    started.wait(2);
    cancel();
  });
  const auto out = RunFanout(ctx, inputs(10), FanoutOptions{.concurrency = 2, .perRowTimeout = 10min, .wallTimeout = 10min},
                             [&](const core::Context& rowCtx, const std::string&) -> RowOutcome {
                               ++calls;
                               started.arrive();
                               const core::Error ended = rowCtx.sleepFor(10min);  // until the cancellation
                               return BulkRowError{.Code = "UPSTREAM_ERROR", .Message = ended.text()};
                             });
  // A std::thread destroyed while still joinable ends the program, and this one uses `started` by
  // reference, so it must be joined before the test returns.
  canceller.join();
  EXPECT_EQ(calls.load(), 2);
  ASSERT_EQ(out.rows.size(), 10u);
  // Unlike after a terminal limit, rows in flight are not relabelled when the caller cancels.
  EXPECT_EQ(out.rows[0].Error->Message, "context canceled") << "a row in flight keeps its own error";
  EXPECT_EQ(out.rows[9].Error->Code, "TIMEOUT");
  EXPECT_EQ(out.rows[9].Error->Message, "wall deadline exceeded before row completed");
  // Set after a cancellation by the caller too, so the flag says that the call ended early, not
  // that the wall time ran out.
  EXPECT_TRUE(out.wallExpired);
}

// With one slot and a row that sleeps until its context ends, "in0" uses up all 20 ms. The other
// two rows never run and are filled in by the engine.
TEST(RunFanout, TheWallDeadlineEndsRowsNotStarted) {
  const auto out = RunFanout(core::Context::background(), inputs(3),
                             FanoutOptions{.concurrency = 1, .perRowTimeout = 10min, .wallTimeout = 20ms},
                             [](const core::Context& ctx, const std::string&) -> RowOutcome {
                               (void)ctx.sleepFor(10min);  // until the wall deadline
                               return json::object{};
                             });
  EXPECT_THAT(summary(out.rows), ElementsAre("in0:TIMEOUT", "in1:TIMEOUT", "in2:TIMEOUT"));
  // The wall deadline ended this row, yet it gets the per-row text because it had started; the
  // wall text is kept for rows that did not complete before the call ended.
  EXPECT_EQ(out.rows[0].Error->Message, "per-row deadline exceeded");
  EXPECT_EQ(out.rows[1].Error->Message, "wall deadline exceeded before row completed");
  EXPECT_TRUE(out.wallExpired);
}

// An empty list must return at once instead of waiting for a row to finish.
TEST(RunFanout, NoInputsNoRows) {
  const auto out = RunFanout(core::Context::background(), {}, kQuick,
                             [](const core::Context&, const std::string&) -> RowOutcome { return json::object{}; });
  EXPECT_TRUE(out.rows.empty());
}

// ---- the polling loop ----

TEST(WaitForNativeBulkErr, AFinishedJobReturnsAtOnce) {
  int polls = 0;
  // A cadence of an hour: a wait of even one cadence would hang the test.
  auto r = WaitForNativeBulkErr(core::Context::background(),
                                [&](const core::Context&) -> core::Result<PollStatus> {
                                  ++polls;
                                  // pending == 0 is what ends the loop.
                                  return PollStatus{.pending = 0, .processed = 4, .total = 4};
                                },
                                1h, 1h);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->done);
  EXPECT_EQ(r->status.processed, 4);
  EXPECT_EQ(polls, 1);
}

TEST(WaitForNativeBulkErr, PollsUntilDoneAndReportsEachPoll) {
  // Each poll takes one off before answering, so the three polls see 2, 1 and 0 pending and report
  // 1, 2 and 3 processed.
  std::int64_t pending = 3;
  std::vector<std::int64_t> seen;
  auto r = WaitForNativeBulkErr(
      core::Context::background(),
      [&](const core::Context&) -> core::Result<PollStatus> {
        --pending;
        return PollStatus{.pending = pending, .processed = 3 - pending, .total = 3};
      },
      1h, 1ms, [&](const PollStatus& s) { seen.push_back(s.processed); });
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->done);
  // The callback also gets the last poll, the one that finds the job done, so progress can reach
  // the total.
  EXPECT_THAT(seen, ElementsAre(1, 2, 3));
}

// The budget comes first and the cadence second. With 1 s of budget and 1 h between polls, the
// second poll would fall outside the budget, so the loop gives up at once instead of sleeping.
// Running out of budget is not an error: the result is ok, with done false and the last status, so
// the caller can go on from there.
TEST(WaitForNativeBulkErr, StopsBeforeAPollPastTheBudget) {
  int polls = 0;
  auto r = WaitForNativeBulkErr(core::Context::background(),
                                [&](const core::Context&) -> core::Result<PollStatus> {
                                  ++polls;
                                  return PollStatus{.pending = 2, .processed = 1, .total = 3};
                                },
                                1s, 1h);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->done);
  EXPECT_EQ(r->status.pending, 2);
  EXPECT_EQ(polls, 1);
}

TEST(WaitForNativeBulkErr, APollFailureOrACancelledWaitEndsIt) {
  const core::Error refused = core::Error::New("get bulk whois records: refused");
  auto failed = WaitForNativeBulkErr(
      core::Context::background(), [&](const core::Context&) -> core::Result<PollStatus> { return refused; }, 1h, 1ms);
  ASSERT_FALSE(failed.ok());
  // A poll's error comes back unchanged, without a prefix from the loop.
  EXPECT_EQ(failed.error(), refused);

  // The budget of 3 h has room for the cadence of 1 h, so the loop really starts to wait and the
  // cancellation has to end that wait. With a smaller budget it would return "not done" instead.
  auto [ctx, cancel] = core::Context::background().withCancel();
  auto cancelled = WaitForNativeBulkErr(ctx,
                                        [&, cancel = cancel](const core::Context&) -> core::Result<PollStatus> {
                                          cancel();  // the request ends while the loop waits
                                          return PollStatus{.pending = 1};
                                        },
                                        3h, 1h);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().text(), "poll cancelled: context canceled");
  // The added prefix must not hide the cause: callers still need to recognise a cancellation with
  // core::is.
  EXPECT_TRUE(core::is(cancelled.error(), core::errCanceled()));
}

// ---- progress ----

TEST(ProgressThrottle, AboutTenASecondOnlyGrowingValuesAndTheLastOne) {
  auto sink = std::make_shared<mcp::testing::CaptureSink>();
  // The token is passed as JSON text, quotes included, and appears as such in the notification.
  auto reporter = std::make_shared<mcp::ProgressReporter>("\"tok\"", sink);
  // A clock moved by hand and captured by reference, so the intervals are exact and the test never
  // sleeps.
  core::SteadyTime now{};
  ProgressThrottle throttle(reporter, 100ms, [&] { return now; });

  throttle.report(1, 10, "1 of 10");  // sent
  now += 50ms;
  throttle.report(2, 10, "2 of 10");  // too soon
  // Now exactly 100 ms after the first report, which is enough. The report dropped at 50 ms did
  // not restart the interval.
  now += 50ms;
  throttle.report(3, 10, "3 of 10");  // sent
  // 200 ms after the last one sent, so only the unchanged value 3 can be the reason for dropping
  // the next report.
  now += 200ms;
  throttle.report(3, 10, "3 of 10");  // not growing
  now += 10ms;
  throttle.report(10, 10, "10 of 10", /*final=*/true);  // the last one is never held back
  // After this nothing more may go out, even though 11 is larger than 10: the expected lines end
  // with the final report.
  reporter->finish();
  throttle.report(11, 10, "after the answer");

  // Whole lines are compared, so the member order of the notification is fixed as well.
  const std::string prefix = R"(notify: {"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"tok",)";
  EXPECT_THAT(sink->lines(), ElementsAre(prefix + R"("progress":1,"total":10,"message":"1 of 10"}})",
                                         prefix + R"("progress":3,"total":10,"message":"3 of 10"}})",
                                         prefix + R"("progress":10,"total":10,"message":"10 of 10"}})"));
}

TEST(ProgressThrottle, NothingWithoutAToken) {
  ProgressThrottle throttle(nullptr);
  throttle.report(1, 1, "x", true);  // no reporter: nothing to do, and no crash
}

}  // namespace
}  // namespace velloran::tools::bulk
