#include "cache/bounded.hpp"

#include <gtest/gtest.h>

#include <random>
#include <thread>

namespace velloran::cache {

// A value whose JSON encoding is its text: its cost is its length.
struct Blob {
  std::string text;
};
std::int64_t jsonCost(const Blob& b) { return static_cast<std::int64_t>(b.text.size()); }

namespace {

using namespace std::chrono_literals;

std::shared_ptr<const Blob> blob(std::size_t cost, char fill = 'x') {
  return std::make_shared<const Blob>(Blob{std::string(cost, fill)});
}

// A cache of a 100-byte budget over a few shards: small enough to fill.
struct SmallCache {
  core::FakeClock clock;
  CostBoundedCache<Blob> cache{std::make_unique<Store>(Store::Options{.budget = 100, .shards = 4, .clock = &clock}),
                               &jsonCostEstimator<Blob>};
  const Store& store() const { return *cache.storeForTest(); }
};

TEST(CostBoundedCache, SizeZeroIsDisabled) {
  auto cache = NewCostBoundedCache<Blob>(0);
  ASSERT_TRUE(cache) << cache.error().text();
  EXPECT_FALSE((*cache)->enabled());
  EXPECT_FALSE((*cache)->Set("k", blob(3), 30min));
  EXPECT_EQ((*cache)->Get("k"), nullptr);
  (*cache)->Delete("k");
  (*cache)->Clear();
  (*cache)->Close();
  (*cache)->Close();
}

TEST(CostBoundedCache, SizesItCannotHold) {
  struct Case {
    long long mb;
    std::string want;
  } cases[] = {
      {-1, "failed to create cache: the size must not be negative, got -1 MB"},
      {1LL << 44, "failed to create cache: the size 17592186044416 MB is too large"},
  };
  for (const Case& c : cases) {
    auto cache = NewCostBoundedCache<Blob>(c.mb);
    ASSERT_FALSE(cache);
    EXPECT_EQ(cache.error().text(), c.want);
  }
  auto big = NewCostBoundedCache<Blob>(100);
  ASSERT_TRUE(big);
  EXPECT_EQ((*big)->storeForTest()->budget(), 100LL << 20);
}

TEST(CostBoundedCache, SetIsVisibleAtOnceAndShared) {
  SmallCache c;
  const auto v = blob(10);
  ASSERT_TRUE(c.cache.Set("k", v, 30min));
  EXPECT_EQ(c.cache.Get("k"), v);  // the stored record itself, not a copy
  EXPECT_EQ(c.store().used(), 10);
  ASSERT_TRUE(c.cache.Set("k", blob(25), 30min));  // replaced, counted once
  EXPECT_EQ(c.store().used(), 25);
  c.cache.Delete("k");
  EXPECT_EQ(c.cache.Get("k"), nullptr);
  EXPECT_EQ(c.store().used(), 0);
}

TEST(CostBoundedCache, EvictsTheLeastRecentlyUsed) {
  SmallCache c;
  ASSERT_TRUE(c.cache.Set("a", blob(30), 30min));
  ASSERT_TRUE(c.cache.Set("b", blob(30), 30min));
  ASSERT_TRUE(c.cache.Set("c", blob(30), 30min));
  ASSERT_NE(c.cache.Get("a"), nullptr);  // a is now more recent than b
  ASSERT_TRUE(c.cache.Set("d", blob(30), 30min));
  EXPECT_EQ(c.cache.Get("b"), nullptr);
  EXPECT_NE(c.cache.Get("a"), nullptr);
  EXPECT_NE(c.cache.Get("c"), nullptr);
  EXPECT_NE(c.cache.Get("d"), nullptr);
  EXPECT_EQ(c.store().used(), 90);

  // A value dearer than the whole budget is refused and evicts nothing.
  EXPECT_FALSE(c.cache.Set("huge", blob(101), 30min));
  EXPECT_EQ(c.store().used(), 90);
  // One that fits the budget alone pushes out as much as it needs.
  ASSERT_TRUE(c.cache.Set("big", blob(100), 30min));
  EXPECT_EQ(c.store().used(), 100);
  EXPECT_EQ(c.store().size(), 1u);
}

TEST(CostBoundedCache, EntriesExpire) {
  SmallCache c;
  ASSERT_TRUE(c.cache.Set("k", blob(10), 30min));
  ASSERT_TRUE(c.cache.Set("forever", blob(10), 0min));
  EXPECT_FALSE(c.cache.Set("bad", blob(10), -1s));
  c.clock.advance(30min - 1ns);
  EXPECT_NE(c.cache.Get("k"), nullptr);
  c.clock.advance(1ns);
  EXPECT_EQ(c.cache.Get("k"), nullptr);
  EXPECT_NE(c.cache.Get("forever"), nullptr);
  EXPECT_EQ(c.store().used(), 10);
}

TEST(CostBoundedCache, CloseEndsUse) {
  SmallCache c;
  ASSERT_TRUE(c.cache.Set("k", blob(10), 30min));
  c.cache.Close();
  c.cache.Close();  // the close list may run twice
  EXPECT_EQ(c.cache.Get("k"), nullptr);
  EXPECT_FALSE(c.cache.Set("k", blob(10), 30min));
  EXPECT_EQ(c.store().used(), 0);
}

// Two threads write, read and delete overlapping keys over a budget that
// holds a few entries. Every hit must be the value stored under its key
// (never a torn or foreign one), the budget must hold, and the books must
// balance when the cache is cleared. Run under the thread sanitizer build.
TEST(CostBoundedCache, TwoThreadStress) {
  core::FakeClock clock;
  CostBoundedCache<Blob> cache(std::make_unique<Store>(Store::Options{.budget = 4096, .shards = 8, .clock = &clock}),
                               &jsonCostEstimator<Blob>);
  const Store& store = *cache.storeForTest();
  std::atomic<int> wrong{0};
  std::atomic<std::int64_t> maxOver{0};
  auto work = [&](unsigned seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < 20000; ++i) {
      const int k = static_cast<int>(rng() % 64);
      const std::string key = "key-" + std::to_string(k);
      const char fill = static_cast<char>('a' + k % 26);
      switch (rng() % 8) {
        case 0: cache.Delete(key); break;
        case 1:
        case 2:
        case 3: cache.Set(key, blob(1 + rng() % 512, fill), 30min); break;
        default:
          if (auto v = cache.Get(key); v && v->text.find_first_not_of(fill) != std::string::npos) ++wrong;
      }
      // Over the budget by at most the entries being stored right now.
      const std::int64_t over = store.used() - store.budget();
      if (over > maxOver) maxOver = over;
    }
  };
  std::thread t1(work, 1), t2(work, 2);
  t1.join();
  t2.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_LE(store.used(), store.budget());
  EXPECT_LE(maxOver, 2 * 512);
  cache.Clear();
  EXPECT_EQ(store.used(), 0);
  EXPECT_EQ(store.size(), 0u);
}

}  // namespace
}  // namespace velloran::cache
