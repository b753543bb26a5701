#include "core/semaphore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/utf8.hpp"

namespace velloran::core {
namespace {

using namespace std::chrono_literals;

TEST(Semaphore, HoldsAtMostItsSlots) {
  Semaphore s(2);
  const Context bg = Context::background();
  ASSERT_FALSE(s.acquire(bg));
  ASSERT_FALSE(s.acquire(bg));
  // Both slots are taken: a third acquire waits, here until its deadline.
  auto [brief, cancel] = bg.withTimeout(20ms);
  EXPECT_EQ(s.acquire(brief), errDeadlineExceeded());
  s.release();
  EXPECT_FALSE(s.acquire(bg)) << "a released slot is taken again";
  cancel();
}

TEST(Semaphore, ZeroSlotsCountAsOne) {
  Semaphore s(0);
  ASSERT_FALSE(s.acquire(Context::background()));
  auto [ctx, cancel] = Context::background().withTimeout(10ms);
  EXPECT_EQ(s.acquire(ctx), errDeadlineExceeded());
  cancel();
}

TEST(Semaphore, AWaiterGivesUpWhenItsContextIsCancelled) {
  Semaphore s(1);
  ASSERT_FALSE(s.acquire(Context::background()));
  auto [ctx, cancel] = Context::background().withCancel();
  std::atomic<bool> returned{false};
  Error got;
  std::thread waiter([&, ctx = ctx] {
    got = s.acquire(ctx);
    returned = true;
  });
  EXPECT_FALSE(returned.load()) << "no slot is free";
  cancel();
  waiter.join();
  EXPECT_EQ(got, errCanceled());
  // It took nothing: after the holder's release one slot is free again.
  s.release();
  EXPECT_FALSE(s.acquire(Context::background()));
}

TEST(Semaphore, AnEndedContextTakesNoSlotEvenWhenOneIsFree) {
  Semaphore s(1);
  auto [ctx, cancel] = Context::background().withCancel();
  cancel();
  EXPECT_EQ(s.acquire(ctx), errCanceled());
  EXPECT_FALSE(s.acquire(Context::background())) << "the slot is still free";
}

TEST(Utf8Prefix, NeverEndsInHalfACharacter) {
  struct Case {
    std::string_view name, text;
    std::size_t max;
    std::string_view want;
  };
  const Case cases[] = {
      {"short enough", "abc", 3, "abc"},
      {"plain cut", "abcdef", 4, "abcd"},
      {"before a two-byte character", "abc\xC3\xA9", 4, "abc"},
      {"after a two-byte character", "abc\xC3\xA9z", 5, "abc\xC3\xA9"},
      {"inside a four-byte character", "a\xF0\x9F\x98\x80", 4, "a"},
      {"an invalid byte counts as one", "ab\xFF\xFF", 3, "ab\xFF"},
      {"nothing fits", "\xE2\x80\xA6", 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8Prefix(c.text, c.max), c.want);
  }
}

}  // namespace
}  // namespace velloran::core
