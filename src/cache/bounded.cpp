#include "cache/bounded.hpp"

#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace velloran::cache {

namespace {

constexpr int kMiBShift = 20;

using Tick = std::chrono::steady_clock::rep;

Tick nowTick() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

struct alignas(64) Store::Shard {  // a cache line of its own: shards do not share lock lines
  struct Entry {
    std::string key;
    std::shared_ptr<const void> value;
    std::int64_t cost = 0;
    std::optional<core::WallTime> expires;  // none: lives until evicted
    Tick used = 0;                          // last write or read, for eviction across shards
  };
  using List = std::list<Entry>;  // most recently used first

  std::mutex mu;
  List lru;
  std::unordered_map<std::string_view, List::iterator> index;  // views into the entries' keys

  // drop(): unlinks `it` and moves it to `out`, so that the caller releases
  // the value after unlocking (freeing a large list takes a while); returns
  // its cost. Caller holds `mu`.
  std::int64_t drop(List::iterator it, List& out) {
    index.erase(it->key);
    out.splice(out.end(), lru, it);
    return out.back().cost;
  }
};

Store::Store(Options options)
    : budget_(options.budget),
      clock_(options.clock ? *options.clock : core::systemClock()),
      shards_(new Shard[std::max<std::size_t>(options.shards, 1)]),
      shardCount_(std::max<std::size_t>(options.shards, 1)) {}

Store::~Store() = default;

Store::Shard& Store::shardFor(std::string_view key) {
  return shards_[std::hash<std::string_view>{}(key) % shardCount_];
}

std::shared_ptr<const void> Store::get(std::string_view key) {
  Shard& s = shardFor(key);
  Shard::List dropped;  // released after the lock
  std::lock_guard lock(s.mu);
  const auto found = s.index.find(key);
  if (found == s.index.end()) return nullptr;
  const auto it = found->second;
  if (it->expires && clock_.now() >= *it->expires) {
    used_ -= s.drop(it, dropped);
    return nullptr;
  }
  it->used = nowTick();
  s.lru.splice(s.lru.begin(), s.lru, it);
  return it->value;
}

bool Store::set(std::string_view key, std::shared_ptr<const void> value, std::int64_t cost, Duration ttl) {
  if (closed_ || cost > budget_ || ttl < Duration::zero()) return false;
  std::optional<core::WallTime> expires;
  if (ttl > Duration::zero()) expires = clock_.now() + std::chrono::duration_cast<core::WallTime::duration>(ttl);
  Shard::List dropped;  // released after the lock
  {
    Shard& s = shardFor(key);
    std::lock_guard lock(s.mu);
    if (const auto found = s.index.find(key); found != s.index.end()) used_ -= s.drop(found->second, dropped);
    s.lru.push_front(Shard::Entry{std::string(key), std::move(value), cost, expires, nowTick()});
    s.index.emplace(s.lru.front().key, s.lru.begin());
    used_ += cost;
  }
  evictOverBudget();
  return true;
}

// evictOverBudget(): while the budget is exceeded, drops the least recently
// used entry of the whole cache (an expired one at once). Shards are looked
// at one lock at a time, so another thread may have moved an entry between
// the look and the drop; the drop then checks that the entry is the one seen.
void Store::evictOverBudget() {
  while (used_ > budget_) {
    Shard::List dropped;  // released after each lock
    std::size_t victim = shardCount_;
    Tick oldest = std::numeric_limits<Tick>::max();
    const core::WallTime now = clock_.now();
    for (std::size_t i = 0; i < shardCount_ && used_ > budget_; ++i) {
      Shard& s = shards_[i];
      std::lock_guard lock(s.mu);
      if (s.lru.empty()) continue;
      auto tail = std::prev(s.lru.end());
      if (tail->expires && now >= *tail->expires) {
        used_ -= s.drop(tail, dropped);
        continue;
      }
      if (tail->used < oldest) {
        oldest = tail->used;
        victim = i;
      }
    }
    if (used_ <= budget_ || victim == shardCount_) return;
    Shard& s = shards_[victim];
    std::lock_guard lock(s.mu);
    if (!s.lru.empty() && std::prev(s.lru.end())->used == oldest) used_ -= s.drop(std::prev(s.lru.end()), dropped);
  }
}

void Store::erase(std::string_view key) {
  Shard& s = shardFor(key);
  Shard::List dropped;  // released after the lock
  std::lock_guard lock(s.mu);
  if (const auto found = s.index.find(key); found != s.index.end()) used_ -= s.drop(found->second, dropped);
}

void Store::clear() {
  for (std::size_t i = 0; i < shardCount_; ++i) {
    Shard& s = shards_[i];
    Shard::List dropped;
    {
      std::lock_guard lock(s.mu);
      std::int64_t cost = 0;
      for (const auto& e : s.lru) cost += e.cost;
      s.index.clear();
      dropped.swap(s.lru);
      used_ -= cost;
    }
    // The values are released here, outside the lock.
  }
}

void Store::close() {
  closed_ = true;
  clear();
}

std::int64_t Store::used() const { return used_; }

std::int64_t Store::budget() const { return budget_; }

std::size_t Store::size() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < shardCount_; ++i) {
    std::lock_guard lock(shards_[i].mu);
    n += shards_[i].lru.size();
  }
  return n;
}

core::Result<std::unique_ptr<Store>> newStore(long long sizeMB, const core::Clock* clock) {
  if (sizeMB == 0) return std::unique_ptr<Store>();
  if (sizeMB < 0) {
    return core::Wrap("failed to create cache",
                      core::Error::New("the size must not be negative, got " + std::to_string(sizeMB) + " MB"));
  }
  if (sizeMB > (std::numeric_limits<std::int64_t>::max() >> kMiBShift)) {
    return core::Wrap("failed to create cache",
                      core::Error::New("the size " + std::to_string(sizeMB) + " MB is too large"));
  }
  return std::make_unique<Store>(Store::Options{.budget = static_cast<std::int64_t>(sizeMB) << kMiBShift,
                                                .clock = clock});
}

}  // namespace velloran::cache
