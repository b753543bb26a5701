// File: lowbalance/lowbalance.hpp
//
// Engine: the low-balance notices. It keeps a short-lived snapshot of the
// account's credits per API key in a result cache, refreshed in the
// background, and reads it after tool calls: a successful call on a product
// whose credits fell to its threshold gets a one-line notice (at most once
// per product and key per cooldown), and a refused call on a product whose
// balance was 0 gets a hint that explains the refusal. It is off unless
// its Config says otherwise (lowbalance/config.hpp).
//
//   auto engine = lowbalance::NewHook(cfg.LowBalance, client, cfg.CacheSizeMB);
//   if (!engine) return engine.error();  // "failed to create low-balance snapshot cache: ..."
//   hooks.afterCallTool.push_back([e = *engine](auto& ctx, auto&, auto& req, auto& r) { e->AfterCall(ctx, req, r); });
//   ...
//   (*engine)->Close();  // cancels and joins the refreshes that still run
//
// A refresh never runs on the call's thread: the hook only reads the
// snapshot, and a missing or expired one starts a refresh on the engine's
// own small worker pool (at most one per key at a time, each under its own
// 10-second limit) and adds nothing to that call. A refresh that fails or
// times out stores nothing and is logged once per key (named by its
// token_fp) until a refresh for that key succeeds; the memory of failing
// keys is bounded (two generations of 4096).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "lowbalance/balances.hpp"
#include "lowbalance/config.hpp"
#include "mcp/protocol.hpp"
#include "store/shared_cache.hpp"
#include "store/stores.hpp"

namespace velloran::upstream {
class WhoisClient;
}
namespace velloran::core {
class WorkerPool;
}

namespace velloran::lowbalance {

// BalanceSnapshot: the credits of one key's account, until `expiresAt`.
struct BalanceSnapshot {
  ProductBalances balances;  // credits and the upstream's product names
  core::WallTime expiresAt;
};
// jsonCost(): the snapshot's size in the cache: the length of its JSON form
// {"credits":{...},"productNames":{...},"expiresAt":"..."}.
std::int64_t jsonCost(const BalanceSnapshot& snapshot);

// snapshotCodec(): that JSON form (with the expiry's fraction), for the
// snapshots replicas share through Redis.
store::Codec<BalanceSnapshot> snapshotCodec();

// NoticeMemory: the notice cooldowns of one instance: two generations of at
// most 4096 keys, so a key is forgotten at the latest two rotations after it
// was written.
class NoticeMemory final : public store::Markers {
 public:
  explicit NoticeMemory(const core::Clock& clock) : clock_(clock) {}
  core::Result<bool> Mark(const core::Context& ctx, std::string_view key, core::Duration cooldown) override;

 private:
  const core::Clock& clock_;
  std::mutex mu_;  // guards cur_ and prev_
  std::unordered_map<std::string, core::WallTime> cur_, prev_;
};

class Engine {
 public:
  struct Options {
    Config config;
    std::shared_ptr<upstream::WhoisClient> client;
    long long cacheSizeMB = 0;            // 0: no snapshot is ever kept
    store::SharedPtr shared;              // Redis shared with other replicas; null: memory
    const core::Clock* clock = nullptr;   // default: the system clock
    core::Logger* logger = nullptr;       // default: the process logger
    std::chrono::milliseconds refreshTimeout = std::chrono::seconds(10);
    std::chrono::milliseconds closeDeadline = std::chrono::seconds(5);
  };

  // Engine::Create(): the error reads "failed to create low-balance snapshot
  // cache: ..." when the cache cannot be made.
  static core::Result<std::shared_ptr<Engine>> Create(Options options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Engine::AfterCall(): the after-call hook. Adds the notice or the hint to
  // `result` when the snapshot calls for one; never throws.
  void AfterCall(const core::Context& ctx, const mcp::CallToolRequest& req, mcp::CallToolResult& result);

  // Engine::Prewarm(): the after-initialize hook: starts a refresh for the
  // caller's key, when there is one (hosted mode).
  void Prewarm(const core::Context& ctx);

  // Engine::Close(): cancels the refreshes that run, waits for them up to
  // the close deadline, and closes the snapshot cache. Idempotent.
  void Close();

  bool enabled() const;

  // Engine::waitIdleForTest(): waits until no refresh runs; false at the deadline.
  bool waitIdleForTest(std::chrono::milliseconds deadline);
  // Engine::refreshesStartedForTest(): refreshes started so far.
  std::uint64_t refreshesStartedForTest() const;

  struct State;

 private:
  explicit Engine(std::shared_ptr<State> state);
  void startRefresh(std::string key);

  std::shared_ptr<State> state_;             // shared with the refreshes that run
  std::unique_ptr<core::WorkerPool> pool_;  // the refreshes; joined by Close()
};

using EnginePtr = std::shared_ptr<Engine>;

// NewHook(): the engine with the settings `config`, the client and the
// cache size of the result caches.
core::Result<EnginePtr> NewHook(Config config, std::shared_ptr<upstream::WhoisClient> client, long long cacheSizeMB,
                                store::SharedPtr shared = nullptr);

}  // namespace velloran::lowbalance
