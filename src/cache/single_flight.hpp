// File: cache/single_flight.hpp
//
// SingleFlight: concurrent fetches of one key share one fetch. The first
// caller runs it; callers that arrive while it runs wait and receive the same
// result (the same shared value, or the same error). A client that fires
// several identical calls at once thus pays for one upstream request.
//
//   auto list = flight.Do(ctx, cacheKey, [&]() -> SingleFlight<List>::Result {
//     if (auto hit = cache.Get(cacheKey)) return hit;  // stored by a fetch that just ended
//     return fetchAndStore();
//   });
//
// A waiter whose own context ends stops waiting with that context's error.
// When the shared fetch failed only because the context of the caller that
// ran it ended, a waiter whose context is still live runs the fetch itself.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/context.hpp"
#include "core/error.hpp"

namespace velloran::cache {

template <class T>
class SingleFlight {
 public:
  using Result = core::Result<std::shared_ptr<const T>>;

  // SingleFlight::Do(): the result of `fetch` for `key`, run once for all
  // callers that overlap.
  Result Do(const core::Context& ctx, std::string_view key, const std::function<Result()>& fetch) {
    for (;;) {
      std::shared_ptr<Call> call;
      bool leader = false;
      {
        std::lock_guard lock(mu_);
        auto [it, inserted] = calls_.try_emplace(std::string(key));
        if (inserted) it->second = std::make_shared<Call>();
        leader = inserted;
        call = it->second;
        if (!leader) ++call->waiters;
      }
      if (leader) return lead(key, *call, fetch);

      std::optional<Result> shared = wait(ctx, call);
      if (!shared) return ctx.err();
      if (!*shared && leaderContextEnded(shared->error()) && !ctx.done()) continue;
      return std::move(*shared);
    }
  }

  // inFlight(): keys being fetched now (for tests).
  std::size_t inFlight() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }

  // waitersForTest(): callers that joined the running fetch of `key`.
  std::size_t waitersForTest(std::string_view key) const {
    std::lock_guard lock(mu_);
    const auto it = calls_.find(std::string(key));
    return it == calls_.end() ? 0 : it->second->waiters;
  }

 private:
  struct Call {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result> result;  // set once, when the fetch ends
    std::size_t waiters = 0;       // guarded by the flight's mutex
  };

  static bool leaderContextEnded(const core::Error& err) {
    return core::is(err, core::errCanceled()) || core::is(err, core::errDeadlineExceeded());
  }

  Result lead(std::string_view key, Call& call, const std::function<Result()>& fetch) {
    // Waiters are released however the fetch ends, a thrown bug included.
    struct Finish {
      SingleFlight& self;
      std::string_view key;
      Call& call;
      std::optional<Result> result;
      ~Finish() {
        {
          std::lock_guard lock(self.mu_);
          self.calls_.erase(std::string(key));
        }
        {
          std::lock_guard lock(call.mu);
          call.result = result ? std::move(result) : Result(core::Error::New("the shared fetch did not finish"));
        }
        call.cv.notify_all();
      }
    } finish{*this, key, call, std::nullopt};
    Result r = fetch();
    finish.result = r;
    return r;
  }

  // wait(): the shared result, or nothing when `ctx` ended first. The wake-up
  // on cancellation holds its own reference: it may run after we return.
  static std::optional<Result> wait(const core::Context& ctx, const std::shared_ptr<Call>& call) {
    auto wake = ctx.onCancel([call] {
      std::lock_guard lock(call->mu);
      call->cv.notify_all();
    });
    std::unique_lock lock(call->mu);
    const auto ready = [&] { return call->result.has_value() || ctx.done(); };
    if (const auto deadline = ctx.deadline()) {
      call->cv.wait_until(lock, *deadline, ready);
    } else {
      call->cv.wait(lock, ready);
    }
    return call->result;
  }

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Call>> calls_;
};

}  // namespace velloran::cache
