// File: cache/bounded.hpp
//
// The result cache: a concurrent in-memory cache with a cost budget, a
// lifetime per entry and eviction of the least recently used entries. The
// research tools keep fetched result lists in it so that later pages of a
// walk cost no upstream request.
//
//   auto cache = cache::NewCostBoundedCache<HistoryList>(cfg.CacheSizeMB);  // budget: size x 1 MiB
//   if (!cache) return core::Wrap("failed to create whois history cache", cache.error());
//   (*cache)->Set(key, list, 30min);          // visible to the next Get at once
//   if (auto hit = (*cache)->Get(key)) ...;   // shared, read-only value
//
// The cost of an entry is the byte length of its value's JSON encoding,
// given by a `jsonCost(const T&)` found next to T. A size of 0 gives a
// disabled cache: Get always misses and Set refuses.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace velloran::cache {

using Duration = std::chrono::nanoseconds;

// Cache: what the tools use. Values are shared and read-only once stored.
template <class T>
class Cache {
 public:
  using Value = std::shared_ptr<const T>;
  virtual ~Cache() = default;

  virtual void Clear() = 0;                           // drop every entry
  virtual void Close() = 0;                           // drop everything; no use afterwards; idempotent
  virtual void Delete(std::string_view key) = 0;      // drop one entry
  virtual Value Get(std::string_view key) = 0;        // null for a missing or expired entry
  // Set(): stores `value` for `ttl` (0: no expiry); false when refused (a
  // disabled or closed cache, a value dearer than the whole budget, a
  // negative lifetime).
  virtual bool Set(std::string_view key, Value value, Duration ttl) = 0;
};

// Store: the engine behind CostBoundedCache, over type-erased values. Keys
// are spread over shards by hash, each shard with its own lock and its own
// recency list; the budget is shared. No lock is held while another is taken.
class Store {
 public:
  struct Options {
    std::int64_t budget = 0;  // total cost allowed
    std::size_t shards = 32;
    const core::Clock* clock = nullptr;  // expiry; default: the system clock
  };
  explicit Store(Options options);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::shared_ptr<const void> get(std::string_view key);
  bool set(std::string_view key, std::shared_ptr<const void> value, std::int64_t cost, Duration ttl);
  void erase(std::string_view key);
  void clear();
  void close();

  std::int64_t used() const;    // cost held now
  std::int64_t budget() const;  // cost allowed
  std::size_t size() const;     // entries held now (expired ones included until dropped)

 private:
  struct Shard;
  Shard& shardFor(std::string_view key);
  void evictOverBudget();

  const std::int64_t budget_;
  const core::Clock& clock_;
  std::unique_ptr<Shard[]> shards_;
  const std::size_t shardCount_;
  std::atomic<std::int64_t> used_{0};
  std::atomic<bool> closed_{false};
};

// CostBoundedCache: the one Cache implementation; `store` is null when the
// cache is disabled.
template <class T>
class CostBoundedCache final : public Cache<T> {
 public:
  using Value = typename Cache<T>::Value;
  using CostFn = std::function<std::int64_t(const T&)>;

  CostBoundedCache(std::unique_ptr<Store> store, CostFn cost) : store_(std::move(store)), cost_(std::move(cost)) {}

  void Clear() override {
    if (store_) store_->clear();
  }
  void Close() override {
    if (store_) store_->close();
  }
  void Delete(std::string_view key) override {
    if (store_) store_->erase(key);
  }
  Value Get(std::string_view key) override {
    if (!store_) return nullptr;
    return std::static_pointer_cast<const T>(store_->get(key));
  }
  bool Set(std::string_view key, Value value, Duration ttl) override {
    if (!store_ || !value) return false;
    const std::int64_t cost = std::max<std::int64_t>(1, cost_(*value));
    return store_->set(key, std::move(value), cost, ttl);
  }

  bool enabled() const { return store_ != nullptr; }
  // The engine, for tests and benchmarks; null when disabled.
  const Store* storeForTest() const { return store_.get(); }

 private:
  std::unique_ptr<Store> store_;
  CostFn cost_;
};

// jsonCostEstimator(): the cost of a value, from the `jsonCost` next to its type.
template <class T>
std::int64_t jsonCostEstimator(const T& value) {
  return jsonCost(value);
}

// newStore(): the engine for a cache of `sizeMB` MiB; null for 0; an error
// for a negative size or one whose budget does not fit 64 bits.
core::Result<std::unique_ptr<Store>> newStore(long long sizeMB, const core::Clock* clock);

// NewCostBoundedCache(): a cache of `sizeMB` MiB (0: disabled). The error
// reads "failed to create cache: ..." for a size it cannot hold.
template <class T>
core::Result<std::shared_ptr<CostBoundedCache<T>>> NewCostBoundedCache(
    long long sizeMB, typename CostBoundedCache<T>::CostFn cost = &jsonCostEstimator<T>,
    const core::Clock* clock = nullptr) {
  auto store = newStore(sizeMB, clock);
  if (!store) return store.error();
  return std::make_shared<CostBoundedCache<T>>(std::move(*store), std::move(cost));
}

}  // namespace velloran::cache
