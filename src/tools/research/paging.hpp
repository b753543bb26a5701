// File: tools/research/paging.hpp
//
// What the paged research tools share: the refusal of the page-parameter
// names models guess instead of "next_page_token", the page-size check, the
// arithmetic of cutting a page, and CachedFetch, which serves a fetched list
// from the result cache and lets overlapping first calls of one query share
// one upstream request.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cache/bounded.hpp"
#include "cache/single_flight.hpp"
#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "pagination/page_token.hpp"
#include "store/redis_stores.hpp"
#include "store/shared_cache.hpp"

namespace velloran::tools::research {

// The description of the "next_page_token" parameter of every paged tool.
inline constexpr std::string_view kNextPageTokenDescription =
    "IMPORTANT: To fetch the next page, copy the \"next_page_token\" value from the previous response and pass it "
    "here. Do not use \"search_after\" or any other parameter name - only \"next_page_token\" is accepted.";

// How long a fetched list is served from the cache.
inline constexpr std::chrono::minutes kCacheLifetime{30};

// rejectPageAliases(): refuses arguments that hold any of `aliases`, the
// page-parameter names models guess instead of "next_page_token", whatever
// its value: invalid parameter "cursor": use "next_page_token" instead.
core::Error rejectPageAliases(const boost::json::value& arguments, std::span<const std::string_view> aliases);

// checkPageArguments(): the checks both paged tools start with, in order:
// none of the page-parameter names models guess instead of "next_page_token"
// is among the raw arguments, whatever its value (invalid parameter "cursor":
// use "next_page_token" instead); a domain_name; a page size within 1..max,
// `max` when absent ("limit must be between 1 and <max>"). Returns the page
// size.
core::Result<std::int64_t> checkPageArguments(const boost::json::value& arguments,
                                              std::span<const std::string_view> aliases,
                                              std::string_view domainName, std::optional<std::int64_t> limit,
                                              std::int64_t max);

// continuation(): the token given with a call, checked against the query's
// scope ("invalid next_page_token: ..." when refused); nothing without one.
core::Result<std::optional<pagination::Token>> continuation(const std::optional<std::string>& text,
                                                            std::string_view scope);

// truncatedInteger(): a JSON number as an integer, truncated toward zero
// (clamped to the 64-bit range); nothing for anything else.
std::optional<std::int64_t> truncatedInteger(const boost::json::value* v);

// pageEnd(): min(offset + limit, total), for any non-negative inputs.
std::int64_t pageEnd(std::int64_t offset, std::int64_t limit, std::int64_t total);

// nextNumber(): n + 1, staying at the largest value instead of overflowing:
// the page number after n, for every paged tool, whatever a token carries.
std::int64_t nextNumber(std::int64_t n);

// CachedFetch: the cached list of a query, or a fresh fetch. T carries its
// own `ExpiresAt`; an entry is live while the clock is before it.
//
// With a cache, a call that finds no live entry joins the fetch already
// running for the same key, or runs one, which stores what it fetched
// before the other callers are released. Without a cache (size 0) every
// call fetches on its own. Failures are never stored.
//
// With locks (replicas sharing the cache through Redis), the fetch of a key
// is also claimed across replicas: a replica that finds the key claimed
// polls the shared cache until the value appears, the claim ends, or
// `awaitOther` has passed, and then fetches itself.
template <class T>
class CachedFetch {
 public:
  using Value = std::shared_ptr<const T>;
  using Result = core::Result<Value>;

  struct Options {
    std::shared_ptr<store::FetchLocks> locks;  // null: this replica alone
    core::Duration pollEvery = std::chrono::milliseconds(25);
    core::Duration awaitOther = std::chrono::seconds(15);
  };

  CachedFetch(std::shared_ptr<cache::Cache<T>> cache, const core::Clock& clock, Options options = {})
      : cache_(std::move(cache)), clock_(clock), options_(std::move(options)) {}

  Result get(const core::Context& ctx, std::string_view key, const std::function<Result()>& fetch) {
    if (!cache_) return fetch();
    if (Value hit = live(key)) return hit;
    return flight_.Do(ctx, key, [&]() -> Result {
      if (Value hit = live(key)) return hit;  // stored by a fetch that ended just now
      bool claimed = false;
      if (options_.locks) {
        const auto claim = options_.locks->acquire(ctx, key);
        if (claim == store::FetchLocks::Claim::Lost) {
          if (auto other = awaitOther(ctx, key)) return std::move(*other);
        }
        claimed = claim == store::FetchLocks::Claim::Won;
      }
      Result fresh = fetch();
      if (fresh) cache_->Set(key, *fresh, kCacheLifetime);
      if (claimed) options_.locks->release(core::Context::background(), key);
      return fresh;
    });
  }

  void close() {
    if (cache_) cache_->Close();
  }

  const core::Clock& clock() const { return clock_; }
  bool cached() const { return cache_ != nullptr; }

 private:
  Value live(std::string_view key) {
    Value v = cache_->Get(key);
    return v && clock_.now() < v->ExpiresAt ? v : nullptr;
  }

  // awaitOther(): the value another replica is fetching, or its caller's
  // error; nothing when this caller should fetch itself.
  std::optional<Result> awaitOther(const core::Context& ctx, std::string_view key) {
    const auto until = std::chrono::steady_clock::now() + options_.awaitOther;
    while (std::chrono::steady_clock::now() < until) {
      if (core::Error err = ctx.sleepFor(options_.pollEvery)) return Result(err);
      if (Value hit = live(key)) return Result(hit);
      if (!options_.locks->held(ctx, key)) break;  // the other fetch ended: stored, or failed
    }
    if (Value hit = live(key)) return Result(hit);
    return std::nullopt;
  }

  const std::shared_ptr<cache::Cache<T>> cache_;  // null: caching off
  const core::Clock& clock_;
  const Options options_;
  cache::SingleFlight<T> flight_;
};

// newCachedFetch(): the lists of a research tool, over a cache of `sizeMB`
// MiB (none for 0 or less); a cache that cannot be made is the error,
// wrapped as `what`. With `shared`, the cache and the fetch are shared with
// the other replicas through Redis, values written with `codec`.
template <class T>
core::Result<std::unique_ptr<CachedFetch<T>>> newCachedFetch(long long sizeMB, std::string_view what,
                                                            const core::Clock& clock,
                                                            store::SharedPtr shared = nullptr,
                                                            store::Codec<T> codec = {}) {
  std::shared_ptr<cache::Cache<T>> store;
  typename CachedFetch<T>::Options options;
  if (sizeMB > 0) {
    auto made = cache::NewCostBoundedCache<T>(sizeMB, &cache::jsonCostEstimator<T>, &clock);
    if (!made) return core::Wrap(what, made.error());
    store = std::move(*made);
    if (shared) {
      store = std::make_shared<store::SharedCache<T>>(shared, std::move(store), std::move(codec), clock);
      options.locks = std::make_shared<store::RedisFetchLocks>(std::move(shared));
    }
  }
  return std::make_unique<CachedFetch<T>>(std::move(store), clock, std::move(options));
}

}  // namespace velloran::tools::research
