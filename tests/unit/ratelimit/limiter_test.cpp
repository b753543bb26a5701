#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "ratelimit/limiter.hpp"

namespace velloran::ratelimit {
namespace {

using namespace std::chrono_literals;

TEST(Limiter, BurstThenRefusalWithWait) {
  struct Case {
    const char* name;
    double perMinute, burst;
    int allowedAtOnce;
    core::Duration wantWait;
  };
  const Case cases[] = {
      {"MCP default: 300 per minute, burst 600", 300, 600, 600, 200ms},
      {"registration default: 5 per minute, burst 10", 5, 10, 10, 12s},
      {"fractional burst", 60, 1.5, 1, 500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::FakeClock clock;
    auto l = NewPerMinute(c.perMinute, c.burst, clock);
    for (int i = 0; i < c.allowedAtOnce; ++i) ASSERT_TRUE(l->Allow("k").first) << i;
    auto [ok, wait] = l->Allow("k");
    EXPECT_FALSE(ok);
    EXPECT_EQ(wait, c.wantWait);
    EXPECT_TRUE(l->Allow("other").first);  // keys are independent
  }
}

// The wait is the time until one whole token is back; a rate so small that
// the wait does not fit in a duration gets the longest duration instead.
TEST(Limiter, WaitOverRates) {
  constexpr core::Duration kLongest = core::Duration::max();
  const struct {
    const char* name;
    double ratePerSec;
    core::Duration wantWait;
  } cases[] = {
      {"a token every 4 seconds", 0.25, 4s},
      {"a token every 31.7 years", 1e-9, core::Duration(999999999999999872)},
      {"just below the longest duration", 1.0 / 9e9, core::Duration(9000000000000000000)},
      {"just above the longest duration", 1.08e-10, kLongest},
      {"1e-12 per second", 1e-12, kLongest},
      {"a wait beyond any double", 1e-300, kLongest},
      {"the smallest positive rate", 5e-324, kLongest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::FakeClock clock;
    auto l = New(c.ratePerSec, 1, clock);
    ASSERT_TRUE(l->Allow("k").first);
    auto [ok, wait] = l->Allow("k");
    EXPECT_FALSE(ok);
    EXPECT_EQ(wait, c.wantWait) << wait.count();
  }
}

TEST(Limiter, RefusalKeepsTokensButMovesLastSeen) {
  core::FakeClock clock;
  auto l = New(1, 1, clock);  // one token per second
  ASSERT_TRUE(l->Allow("k").first);
  clock.advance(600ms);
  auto [ok, wait] = l->Allow("k");  // 0.6 tokens: refused, nothing taken
  EXPECT_FALSE(ok);
  EXPECT_EQ(wait, 400ms);
  clock.advance(400ms);
  EXPECT_TRUE(l->Allow("k").first);  // refill continued from the refusal: 1.0 token
  EXPECT_FALSE(l->Allow("k").first);
}

TEST(Limiter, RefillIsCappedAtBurst) {
  core::FakeClock clock;
  auto l = New(10, 2, clock);
  ASSERT_TRUE(l->Allow("k").first);
  clock.advance(1h);
  EXPECT_TRUE(l->Allow("k").first);
  EXPECT_TRUE(l->Allow("k").first);
  EXPECT_FALSE(l->Allow("k").first);
  clock.advance(-1h);  // the wall clock going back refills nothing
  EXPECT_FALSE(l->Allow("k").first);
}

TEST(Limiter, DisabledKeepsNothing) {
  for (double rate : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    SCOPED_TRACE(rate);
    auto l = New(rate, 1);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(l->Allow("k"), std::make_pair(true, core::Duration::zero()));
    EXPECT_EQ(l->size(), 0u);
    if (!std::isfinite(rate)) {
      EXPECT_EQ(l->ratePerSec(), 0);
    }
  }
}

TEST(Limiter, SweepDropsIdleBuckets) {
  core::FakeClock clock;
  auto l = New(1.0 / 3600, 1, clock);  // one token per hour
  ASSERT_TRUE(l->Allow("old").first);
  clock.advance(50min);
  ASSERT_TRUE(l->Allow("recent").first);
  clock.advance(11min);
  l->sweep(1h);
  EXPECT_EQ(l->size(), 1u);       // "old" was idle 61 minutes
  EXPECT_TRUE(l->Allow("old").first);  // and starts full again
  EXPECT_FALSE(l->Allow("recent").first);  // "recent" kept its empty bucket
}

TEST(Limiter, SweeperRunsAndStops) {
  core::FakeClock clock;
  auto l = New(1, 1, clock);
  ASSERT_TRUE(l->Allow("k").first);
  auto [ctx, cancel] = core::Context::background().withCancel();
  l->StartSweeper(ctx, 2ms);
  clock.advance(1h);
  const auto giveUp = std::chrono::steady_clock::now() + 10s;
  while (l->size() != 0 && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
  EXPECT_EQ(l->size(), 0u);
  cancel();  // the sweeper ends with its context; destroying the limiter stops it, waiting for a tick that runs
  l->StartSweeper(core::Context::background(), 1h);  // ends with the limiter
  l.reset();
}

}  // namespace
}  // namespace velloran::ratelimit
