/*
 * Checks errors, results and contexts, which work together: a context that ends reports one of the
 * shared sentinel errors. Errors form chains through wrapping and joining, and a search for a
 * cause or a category walks them. Cancellation runs from a parent context to its children, wakes
 * sleepers and runs registered callbacks. The later tests use real threads and short real sleeps.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/context.hpp"
#include "core/error.hpp"

namespace velloran::core {
namespace {

using namespace std::chrono_literals;

// Errors match by identity and not by text, so every use must get this one static object.
const Error& errSentinel() {
  static const Error e = Error::New("sentinel");
  return e;
}

// A payload carried by Error::Of. Its is() lets it claim to be another error, here the sentinel,
// though the two share no chain.
struct CodeError {
  int code;
  std::string text() const { return "code " + std::to_string(code); }
  bool is(const Error& target) const { return target == errSentinel(); }
};

TEST(Error, WrapKeepsTheChain) {
  const Error base = Error::Of(CodeError{7});
  const Error err = Wrap("outer", Wrap("inner", base));
  EXPECT_EQ(err.text(), "outer: inner: code 7");
  // as() finds the payload by its type under two wrappers; the null check guards the dereference
  // after it.
  ASSERT_NE(as<CodeError>(err), nullptr);
  EXPECT_EQ(as<CodeError>(err)->code, 7);
  EXPECT_TRUE(is(err, base));
  EXPECT_TRUE(is(err, errSentinel()));  // the payload declares itself the sentinel
  EXPECT_FALSE(is(Wrap("x", Error::New("sentinel")), errSentinel()));  // same text, other error
  // Wrapping an empty error gives an empty error, so a call's result can be wrapped without
  // testing it first.
  EXPECT_FALSE(Wrap("nothing", Error()));
}

TEST(Error, JoinReachesEveryCause) {
  const Error a = Error::New("a"), b = Error::New("b");
  // The text of a join is its own and leaves out the causes, yet both can be found, even b behind
  // a wrapper.
  const Error both = Error::Join("two reasons", {a, Wrap("w", b)});
  EXPECT_TRUE(is(both, a));
  EXPECT_TRUE(is(both, b));
  EXPECT_EQ(both.text(), "two reasons");
}

// A payload whose category is read from its fields, and one that states
// none and so takes its causes'.
struct LimitError {
  bool monthly;
  std::string text() const { return "limit"; }
  Category category() const { return monthly ? Category::QuotaExhausted : Category::RateLimited; }
};
// It has no category() but lists its causes, so the category comes from them: around a timeout it
// is Timeout.
struct ReadError {
  Error cause;
  std::string text() const { return "read: " + cause.text(); }
  std::vector<Error> causes() const { return {cause}; }
};

TEST(Error, CategoryIsSetWhereMadeAndKeptByWrappers) {
  const Error timeout = Error::New("deadline", Category::Timeout);
  const Error transport = Error::New("reset", Category::Transport);
  const Error canceled = Error::New("canceled", Category::Canceled);
  const Error badArgs = Error::New("limit must be positive", Category::BadArguments);
  const Error plain = Error::New("boom");
  // The join cases fix a ranking: BadArguments beats Canceled, Canceled beats Timeout, and Timeout
  // beats Transport, whatever the order of the causes. Between equals the first cause counts, so
  // QuotaExhausted listed before RateLimited wins. A category stated on the wrapper or join itself
  // overrides all of this.
  const struct {
    const char* name;
    Error err;
    Category want;
  } cases[] = {
      {"no error", Error(), Category::Unclassified},
      {"new without one", plain, Category::Unclassified},
      {"new with one", badArgs, Category::BadArguments},
      {"payload, from its fields", Error::Of(LimitError{true}), Category::QuotaExhausted},
      {"payload without one takes its cause's", Error::Of(ReadError{timeout}), Category::Timeout},
      {"wrap keeps it", Wrap("outer", Wrap("inner", Error::Of(LimitError{false}))), Category::RateLimited},
      {"wrap text keeps it", WrapText("whole text", transport), Category::Transport},
      {"wrap states its own", Wrap("decode", timeout, Category::BadResponse), Category::BadResponse},
      {"wrap of unclassified states one", Wrap("refused", plain, Category::BadArguments), Category::BadArguments},
      {"join: most telling, not first", Error::Join("both", {transport, Wrap("w", timeout)}), Category::Timeout},
      {"join: canceled over timeout", Error::Join("both", {timeout, canceled}), Category::Canceled},
      {"join: arguments over the rest", Error::Join("all", {canceled, plain, badArgs}), Category::BadArguments},
      {"join: unclassified causes", Error::Join("two", {plain, Error::New("other")}), Category::Unclassified},
      {"join: rate limits tie, first counts",
       Error::Join("two", {Error::Of(LimitError{true}), Error::Of(LimitError{false})}), Category::QuotaExhausted},
      {"join states its own", Error::Join("both", {timeout, canceled}, Category::Internal), Category::Internal},
      {"wrap of join", Wrap("call", Error::Join("both", {plain, transport})), Category::Transport},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.category(), c.want) << c.err.text();
  }
  // Stating a category keeps the chain: the cause is still found.
  EXPECT_TRUE(is(Wrap("decode", timeout, Category::BadResponse), timeout));
}

TEST(Result, ValueOrError) {
  Result<int> ok = 3;
  Result<int> bad = errSentinel();
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 3);
  // A good result still answers error(), with an empty error.
  EXPECT_FALSE(ok.error());
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), errSentinel());
}

TEST(Context, CancelFlowsToChildrenNotParents) {
  auto [parent, cancelParent] = Context::background().withCancel();
  auto [child, cancelChild] = parent.withCancel();
  cancelChild();
  EXPECT_EQ(child.err(), errCanceled());
  // Cancelling the child must leave the parent running, which the next child depends on.
  EXPECT_FALSE(parent.err());
  auto [child2, cancel2] = parent.withCancel();
  cancelParent();
  EXPECT_EQ(child2.err(), errCanceled());
  auto [late, cancelLate] = parent.withCancel();  // made after the parent ended
  EXPECT_EQ(late.err(), errCanceled());
}

TEST(Context, DeadlineIsTheEarlierOne) {
  auto [outer, c1] = Context::background().withTimeout(10ms);
  // Asking for an hour cannot extend the parent's 10 ms; the child keeps the earlier deadline.
  auto [inner, c2] = outer.withTimeout(1h);
  EXPECT_LE(*inner.deadline(), *outer.deadline());
  // Returns after about 10 ms, not an hour, and names the deadline as the reason.
  EXPECT_EQ(inner.sleepFor(1h), errDeadlineExceeded());
  EXPECT_TRUE(outer.done());
}

TEST(Context, SleepWakesOnCancel) {
  auto [ctx, cancel] = Context::background().withCancel();
  // The init-capture gives the thread its own copy of the cancel function.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(5ms);
    c();
  });
  // Only the other thread's cancel can end this before the hour is up.
  EXPECT_EQ(ctx.sleepFor(1h), errCanceled());
  t.join();
  // A sleep that runs its full time returns an empty error.
  EXPECT_FALSE(Context::background().sleepFor(1ms));
}

TEST(Context, ValuesAndCallbacks) {
  static const ContextKey kKey{"k"};
  static const ContextKey kOther{"k"};  // same name, other key
  const Context ctx = Context::background().withValue(kKey, std::string("v"));
  auto [child, cancel] = ctx.withCancel();
  // The value was set on the parent, so the lookup has to climb from the child.
  ASSERT_NE(child.value(kKey), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*child.value(kKey)), "v");
  EXPECT_EQ(child.value(kOther), nullptr);

  int calls = 0, removed = 0;
  // The registration must be kept: once it is destroyed, as with the one below, its callback no
  // longer runs.
  auto reg = child.onCancel([&] { ++calls; });
  { auto gone = child.onCancel([&] { ++removed; }); }
  // The second cancel does nothing, so the callback count stays at 1.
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
  // Atomic because the cancelling thread writes them while this one reads.
  std::atomic<bool> started{false}, finished{false};
  auto reg = ctx.onCancel([&] {
    started = true;
    // The pause keeps the callback running long enough for reset() to arrive in the middle of it.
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
  // Declared before the callback is registered, because the callback captures it by reference and
  // resets it.
  Context::Registration self;
  self = ctx2.onCancel([&self] { self.reset(); });
  // The callback runs on this thread, so a reset() that waited for it here would hang the test.
  cancel2();
}

}  // namespace
}  // namespace velloran::core
