// bench_cache: the result cache's Get/Set throughput with two threads,
// sharded (one lock per shard) next to the same cache with one lock for
// everything, and the memory it holds against its budget while filling.
//
//   build/bench/bench_cache
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cache/bounded.hpp"

namespace {

using velloran::cache::Store;
using namespace std::chrono_literals;

constexpr int kKeys = 10000;
constexpr int kOpsPerThread = 2'000'000;

std::vector<std::string> keys() {
  std::vector<std::string> out;
  for (int i = 0; i < kKeys; ++i) out.push_back("whois_history:" + std::to_string(i * 7919) + ":example.com:default");
  return out;
}

// opsPerSecond(): two threads, each 90% Get and 10% Set over random keys.
double opsPerSecond(std::size_t shards, const std::vector<std::string>& ks) {
  Store store(Store::Options{.budget = std::int64_t{64} << 20, .shards = shards});
  // A value of its own per key, as cached lists are: readers of different
  // keys share no reference count.
  for (const auto& k : ks) store.set(k, std::make_shared<const int>(1), 100, 30min);
  auto work = [&](unsigned seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < kOpsPerThread; ++i) {
      const std::string& k = ks[rng() % ks.size()];
      if (rng() % 10 == 0) {
        store.set(k, std::make_shared<const int>(2), 100, 30min);
      } else {
        auto v = store.get(k);
        if (!v) std::abort();
      }
    }
  };
  const auto t0 = std::chrono::steady_clock::now();
  std::thread a(work, 1), b(work, 2);
  a.join();
  b.join();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
  return 2.0 * kOpsPerThread / took.count();
}

}  // namespace

int main() {
  const auto ks = keys();
  const double single = opsPerSecond(1, ks);
  const double sharded = opsPerSecond(32, ks);
  std::printf("cache Get/Set, 2 threads, 90%% reads over %d keys\n", kKeys);
  std::printf("  %-28s %12.0f ops/s\n", "one lock for the whole cache", single);
  std::printf("  %-28s %12.0f ops/s   %.2fx\n", "32 shards, a lock each", sharded, sharded / single);

  // Memory held against the budget: entries of 1 to 64 KiB poured into a
  // 4 MiB cache; the cost held after each Set, at most.
  constexpr std::int64_t kBudget = std::int64_t{4} << 20;
  Store store(Store::Options{.budget = kBudget});
  std::mt19937 rng(7);
  std::int64_t maxUsed = 0, maxEntry = 0;
  auto value = std::make_shared<const int>(1);
  for (int i = 0; i < 20000; ++i) {
    const std::int64_t cost = 1024 + static_cast<std::int64_t>(rng() % (63 * 1024));
    maxEntry = std::max(maxEntry, cost);
    store.set("k" + std::to_string(i), value, cost, 30min);
    maxUsed = std::max(maxUsed, store.used());
  }
  std::printf("cache budget %lld KiB, 20000 entries of 1-64 KiB\n", static_cast<long long>(kBudget / 1024));
  std::printf("  %-28s %12lld KiB   %.3fx the budget (goal: never above it by more than one entry, %lld KiB)\n",
              "most held after a Set", static_cast<long long>(maxUsed / 1024),
              static_cast<double>(maxUsed) / static_cast<double>(kBudget), static_cast<long long>(maxEntry / 1024));
  return 0;
}
