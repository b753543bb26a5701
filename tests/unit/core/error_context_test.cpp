#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/context.hpp"
#include "core/error.hpp"

namespace velloran::core {
namespace {

using namespace std::chrono_literals;

const Error& errSentinel() {
  static const Error e = Error::New("sentinel");
  return e;
}

struct CodeError {
  int code;
  std::string text() const { return "code " + std::to_string(code); }
  bool is(const Error& target) const { return target == errSentinel(); }
};

TEST(Error, WrapKeepsTheChain) {
  const Error base = Error::Of(CodeError{7});
  const Error err = Wrap("outer", Wrap("inner", base));
  EXPECT_EQ(err.text(), "outer: inner: code 7");
  ASSERT_NE(as<CodeError>(err), nullptr);
  EXPECT_EQ(as<CodeError>(err)->code, 7);
  EXPECT_TRUE(is(err, base));
  EXPECT_TRUE(is(err, errSentinel()));  // the payload declares itself the sentinel
  EXPECT_FALSE(is(Wrap("x", Error::New("sentinel")), errSentinel()));  // same text, other error
  EXPECT_FALSE(Wrap("nothing", Error()));
}

TEST(Error, JoinReachesEveryCause) {
  const Error a = Error::New("a"), b = Error::New("b");
  const Error both = Error::Join("two reasons", {a, Wrap("w", b)});
  EXPECT_TRUE(is(both, a));
  EXPECT_TRUE(is(both, b));
  EXPECT_EQ(both.text(), "two reasons");
}

TEST(Result, ValueOrError) {
  Result<int> ok = 3;
  Result<int> bad = errSentinel();
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 3);
  EXPECT_FALSE(ok.error());
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), errSentinel());
}

TEST(Context, CancelFlowsToChildrenNotParents) {
  auto [parent, cancelParent] = Context::background().withCancel();
  auto [child, cancelChild] = parent.withCancel();
  cancelChild();
  EXPECT_EQ(child.err(), errCanceled());
  EXPECT_FALSE(parent.err());
  auto [child2, cancel2] = parent.withCancel();
  cancelParent();
  EXPECT_EQ(child2.err(), errCanceled());
  auto [late, cancelLate] = parent.withCancel();  // made after the parent ended
  EXPECT_EQ(late.err(), errCanceled());
}

TEST(Context, DeadlineIsTheEarlierOne) {
  auto [outer, c1] = Context::background().withTimeout(10ms);
  auto [inner, c2] = outer.withTimeout(1h);
  EXPECT_LE(*inner.deadline(), *outer.deadline());
  EXPECT_EQ(inner.sleepFor(1h), errDeadlineExceeded());
  EXPECT_TRUE(outer.done());
}

TEST(Context, SleepWakesOnCancel) {
  auto [ctx, cancel] = Context::background().withCancel();
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(5ms);
    c();
  });
  EXPECT_EQ(ctx.sleepFor(1h), errCanceled());
  t.join();
  EXPECT_FALSE(Context::background().sleepFor(1ms));
}

TEST(Context, ValuesAndCallbacks) {
  static const ContextKey kKey{"k"};
  static const ContextKey kOther{"k"};  // same name, other key
  const Context ctx = Context::background().withValue(kKey, std::string("v"));
  auto [child, cancel] = ctx.withCancel();
  ASSERT_NE(child.value(kKey), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*child.value(kKey)), "v");
  EXPECT_EQ(child.value(kOther), nullptr);

  int calls = 0, removed = 0;
  auto reg = child.onCancel([&] { ++calls; });
  { auto gone = child.onCancel([&] { ++removed; }); }
  cancel();
  cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(removed, 0);
}

// A registration removed while its callback runs on the cancelling thread
// waits for the callback: what the callback touches may go right after
// (stdio's wake pipe was closed under a late wake-up).
TEST(Context, RemovingARegistrationWaitsForItsRunningCallback) {
  auto [ctx, cancel] = Context::background().withCancel();
  std::atomic<bool> started{false}, finished{false};
  auto reg = ctx.onCancel([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread canceller([cancel = cancel] { cancel(); });
  while (!started) std::this_thread::yield();
  reg.reset();
  EXPECT_TRUE(finished) << "reset() returned while the callback was still running";
  canceller.join();

  // A callback may remove its own registration without waiting for itself.
  auto [ctx2, cancel2] = Context::background().withCancel();
  Context::Registration self;
  self = ctx2.onCancel([&self] { self.reset(); });
  cancel2();
}

}  // namespace
}  // namespace velloran::core
