#include "core/periodic_timer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

namespace velloran::core {
namespace {

using namespace std::chrono_literals;

// waitFor(): polls `done` for up to five seconds.
template <class F>
bool waitFor(F done) {
  for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(1ms);
  return done();
}

TEST(PeriodicTimer, TimersShareOneThreadAndNoTickFollowsStop) {
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::atomic<int> a{0}, b{0};
  PeriodicTimer ta, tb;
  ta.start(Context::background(), 1ms, [&] {
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
    ++a;
  });
  tb.start(Context::background(), 1ms, [&] {
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
    ++b;
  });
  ASSERT_TRUE(waitFor([&] { return a > 3 && b > 3; }));
  ta.stop();
  tb.stop();
  const int afterA = a, afterB = b;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(a, afterA);
  EXPECT_EQ(b, afterB);
  std::lock_guard lock(mu);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(PeriodicTimer, EndsWithItsContextOrFromItsOwnTick) {
  // Plain variables, not structured bindings: clang 14 lets no lambda capture those.
  auto [cancelled, cancel] = Context::background().withCancel();
  const auto withDeadline = Context::background().withTimeout(30ms);
  const Context timed = withDeadline.first;
  std::atomic<int> byCancel{0}, byDeadline{0}, bySelf{0};
  PeriodicTimer t1, t2, t3;
  t1.start(cancelled, 1ms, [&] { ++byCancel; });
  t2.start(timed, 1ms, [&] { ++byDeadline; });
  t3.start(Context::background(), 1ms, [&] {
    if (++bySelf == 2) t3.stop();
  });
  ASSERT_TRUE(waitFor([&] { return byCancel > 0; }));
  cancel();
  ASSERT_TRUE(waitFor([&] { return timed.done(); }));
  std::this_thread::sleep_for(5ms);  // a tick in progress at the end finishes
  const int c = byCancel, d = byDeadline;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(byCancel, c);
  EXPECT_EQ(byDeadline, d);
  EXPECT_GT(d, 0);
  EXPECT_EQ(bySelf, 2);
  withDeadline.second();
}

TEST(PeriodicTimer, ANonPositiveIntervalOrASecondStartDoesNothing) {
  std::atomic<int> ticks{0}, second{0};
  PeriodicTimer none, once;
  none.start(Context::background(), 0ms, [&] { ++ticks; });
  once.start(Context::background(), 1ms, [&] { ++ticks; });
  once.start(Context::background(), 1ms, [&] { ++second; });
  ASSERT_TRUE(waitFor([&] { return ticks > 2; }));
  once.stop();
  EXPECT_EQ(second, 0);
}

}  // namespace
}  // namespace velloran::core
