/*
 * Exercises the sharing of one fetch among callers that ask for the same key at the same time.
 * Each test starts callers on their own threads, holds the fetch at a gate, and polls the flight's
 * counters until the callers are where the test needs them. Only then does it open the gate or
 * cancel a context, so the outcome does not hang on thread timing. Covered are a shared value, a
 * shared failure, a waiter that leaves early and a leader that was cancelled.
 */
#include "cache/single_flight.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace velloran::cache {
namespace {

using Flight = SingleFlight<std::string>;

// waitFor(): spins (yielding) until `cond` holds; false after ~10 s.
template <class F>
bool waitFor(F cond) {
  // The steady clock keeps the limit right even if the system time is changed meanwhile.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// A fetch that blocks until released, counting how often it ran.
struct GatedFetch {
  std::promise<void> gate;
  // A shared future can be waited on by several runs, and once the gate is open a later run passes
  // straight through.
  std::shared_future<void> opened = gate.get_future().share();
  // Atomic, since fetches run on the callers' threads while the test reads the count.
  std::atomic<int> runs{0};
  Flight::Result answer = core::Error::New("no answer set");

  std::function<Flight::Result()> fn() {
    // The closure holds a pointer to this object, so the GatedFetch must outlive every call that
    // uses it.
    return [this] {
      ++runs;
      opened.wait();
      return answer;
    };
  }
};

TEST(SingleFlight, OverlappingCallersShareOneFetch) {
  Flight flight;
  GatedFetch fetch;
  fetch.answer = std::make_shared<const std::string>("the list");
  constexpr int kCallers = 8;
  std::vector<std::future<Flight::Result>> results;
  for (int i = 0; i < kCallers; ++i) {
    results.push_back(std::async(std::launch::async, [&] {
      return flight.Do(core::Context::background(), "k", fetch.fn());
    }));
  }
  // The caller that runs the fetch is not counted as a waiter, so 8 callers give 7.
  ASSERT_TRUE(waitFor([&] { return flight.waitersForTest("k") == kCallers - 1; }));
  fetch.gate.set_value();
  for (auto& r : results) {
    auto got = r.get();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, *fetch.answer);  // the same shared value
  }
  EXPECT_EQ(fetch.runs, 1);
  EXPECT_EQ(flight.inFlight(), 0u);
}

TEST(SingleFlight, AFailureReachesEveryWaiterAndIsNotKept) {
  Flight flight;
  GatedFetch fetch;
  const core::Error upstream = core::Error::New("upstream said no");
  fetch.answer = upstream;
  auto first = std::async(std::launch::async, [&] { return flight.Do(core::Context::background(), "k", fetch.fn()); });
  // The second caller starts only once the first is in flight, which settles who leads.
  ASSERT_TRUE(waitFor([&] { return flight.inFlight() == 1; }));
  auto second = std::async(std::launch::async, [&] { return flight.Do(core::Context::background(), "k", fetch.fn()); });
  ASSERT_TRUE(waitFor([&] { return flight.waitersForTest("k") == 1; }));
  fetch.gate.set_value();
  for (auto* r : {&first, &second}) {
    auto got = r->get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(core::is(got.error(), upstream));
  }
  // The next caller fetches again.
  EXPECT_FALSE(flight.Do(core::Context::background(), "k", fetch.fn()));
  // One run served both overlapping callers, and the later call made the second.
  EXPECT_EQ(fetch.runs, 2);
}

TEST(SingleFlight, AWaiterLeavesWhenItsContextEnds) {
  Flight flight;
  GatedFetch fetch;
  fetch.answer = std::make_shared<const std::string>("late");
  auto leader = std::async(std::launch::async, [&] { return flight.Do(core::Context::background(), "k", fetch.fn()); });
  ASSERT_TRUE(waitFor([&] { return flight.inFlight() == 1; }));
  auto [ctx, cancel] = core::Context::background().withCancel();
  auto waiter = std::async(std::launch::async, [&, ctx = ctx] { return flight.Do(ctx, "k", fetch.fn()); });
  ASSERT_TRUE(waitFor([&] { return flight.waitersForTest("k") == 1; }));
  cancel();
  // The gate is still shut, so this returns only because the cancelled waiter gives up by itself.
  auto gone = waiter.get();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(core::is(gone.error(), core::errCanceled()));
  fetch.gate.set_value();
  EXPECT_TRUE(leader.get());
}

TEST(SingleFlight, AWaiterFetchesItselfWhenTheLeaderWasCancelled) {
  Flight flight;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<int> runs{0};
  // The first run ends with its caller's cancellation; the second succeeds.
  auto fetch = [&]() -> Flight::Result {
    // The waiter joins only after the leader is in flight, so run 1 is the leader's.
    if (++runs == 1) {
      opened.wait();
      // The cancellation is wrapped, so the flight must find it through the error chain.
      return core::Wrap("failed to get whois history", core::errCanceled());
    }
    return std::make_shared<const std::string>("second");
  };
  auto leader = std::async(std::launch::async, [&] { return flight.Do(core::Context::background(), "k", fetch); });
  ASSERT_TRUE(waitFor([&] { return flight.inFlight() == 1; }));
  auto waiter = std::async(std::launch::async, [&] { return flight.Do(core::Context::background(), "k", fetch); });
  ASSERT_TRUE(waitFor([&] { return flight.waitersForTest("k") == 1; }));
  gate.set_value();
  EXPECT_FALSE(leader.get());
  auto got = waiter.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(**got, "second");
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace velloran::cache
