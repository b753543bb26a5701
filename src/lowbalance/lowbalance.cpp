#include "lowbalance/lowbalance.hpp"

#include <algorithm>
#include <atomic>
#include <boost/json/parse.hpp>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "cache/bounded.hpp"
#include "callctx/values.hpp"
#include "core/defaults.hpp"
#include "core/json_decode.hpp"
#include "core/json_writer.hpp"
#include "core/rfc3339.hpp"
#include "core/strings.hpp"
#include "core/text_format.hpp"
#include "core/worker_pool.hpp"
#include "lowbalance/products.hpp"
#include "response/response.hpp"
#include "store/redis_stores.hpp"
#include "toolmetrics/toolmetrics.hpp"
#include "upstream/whois_client.hpp"

namespace velloran::lowbalance {

namespace {

namespace json = boost::json;

// Credits from 1 to this count for a notice; more means unlimited.
constexpr std::int64_t kMaxCountedCredits = kUnlimitedCredits - 1;
// Notice keys per generation of the cooldown memory (two generations kept).
constexpr std::size_t kDedupGeneration = 4096;
// Refreshes waiting or running at once; beyond this a key waits for a later call.
constexpr std::size_t kMaxInFlight = 1024;
// Key scopes per generation of the memory of failed refreshes (two kept).
constexpr std::size_t kFailingGeneration = 4096;

std::string pricingLink() {
  return std::string(defaults::kPricingPage) + "?utm_source=mcp-server&utm_medium=in-product&utm_campaign=low_balance";
}

std::string snapshotKey(std::string_view scope) { return "account_balance:" + std::string(scope); }

}  // namespace

namespace {

// writeSnapshot(): {"credits":{...},"productNames":{...},"expiresAt":"..."}.
std::string writeSnapshot(const BalanceSnapshot& snapshot, bool fraction) {
  std::string out;
  core::JsonWriter w(out);
  w.beginObject().key("credits").beginObject();
  for (const auto& [id, credits] : snapshot.balances.credits) w.key(std::to_string(id)).number(credits);
  w.endObject().key("productNames").beginObject();
  for (const auto& [id, name] : snapshot.balances.names) w.key(std::to_string(id)).string(name);
  w.endObject().key("expiresAt");
  w.string(fraction ? core::formatRFC3339NanoUTC(snapshot.expiresAt) : core::formatRFC3339UTC(snapshot.expiresAt));
  w.endObject();
  return out;
}

core::Result<std::shared_ptr<const BalanceSnapshot>> readSnapshot(std::string_view text) {
  auto doc = core::decodeJson(text);
  if (!doc) return doc.error();
  const json::object* o = doc->if_object();
  const json::value* credits = o ? o->if_contains("credits") : nullptr;
  const json::value* names = o ? o->if_contains("productNames") : nullptr;
  const json::value* expires = o ? o->if_contains("expiresAt") : nullptr;
  if (!credits || !credits->is_object() || !names || !names->is_object() || !expires || !expires->is_string()) {
    return core::Error::New("not a balance snapshot");
  }
  auto out = std::make_shared<BalanceSnapshot>();
  for (const auto& m : credits->get_object()) {
    const auto id = core::parseInteger<std::int64_t>(m.key());
    if (!id || !m.value().is_int64()) return core::Error::New("invalid credits of a balance snapshot");
    out->balances.credits[*id] = m.value().get_int64();
  }
  for (const auto& m : names->get_object()) {
    const auto id = core::parseInteger<std::int64_t>(m.key());
    if (!id || !m.value().is_string()) return core::Error::New("invalid product name of a balance snapshot");
    out->balances.names[*id] = std::string(m.value().get_string());
  }
  auto at = core::parseRFC3339(expires->get_string());
  if (!at) return core::Wrap("invalid expiry of a balance snapshot", at.error());
  out->expiresAt = *at;
  return std::shared_ptr<const BalanceSnapshot>(std::move(out));
}

}  // namespace

std::int64_t jsonCost(const BalanceSnapshot& snapshot) {
  return static_cast<std::int64_t>(writeSnapshot(snapshot, false).size());
}

store::Codec<BalanceSnapshot> snapshotCodec() {
  return {.encode = [](const BalanceSnapshot& s) { return writeSnapshot(s, true); },
          .decode = &readSnapshot,
          .expiresAt = [](const BalanceSnapshot& s) { return s.expiresAt; }};
}

core::Result<bool> NoticeMemory::Mark(const core::Context&, std::string_view key, core::Duration cooldown) {
  const core::WallTime now = clock_.now();
  std::lock_guard lock(mu_);
  for (const auto* gen : {&cur_, &prev_}) {
    const auto it = gen->find(std::string(key));
    if (it != gen->end() && it->second > now) return false;
  }
  if (cur_.size() >= kDedupGeneration) {
    prev_ = std::move(cur_);
    cur_ = {};
  }
  cur_[std::string(key)] = now + std::chrono::duration_cast<core::WallTime::duration>(cooldown);
  return true;
}

// Engine::State: what the refreshes share with the engine. A refresh holds
// it by shared pointer, so nothing it touches dies before it returns.
struct Engine::State {
  Config cfg;
  std::shared_ptr<upstream::WhoisClient> client;
  std::shared_ptr<cache::Cache<BalanceSnapshot>> balanceCache;
  std::shared_ptr<store::Markers> notices;  // the cooldowns: NoticeMemory, or shared through Redis
  const core::Clock& clock;
  core::Logger& log;
  std::chrono::milliseconds refreshTimeout;
  std::chrono::milliseconds closeDeadline;

  // Every refresh runs under root.first; Close() calls root.second.
  std::pair<core::Context, core::CancelFunc> root;

  std::mutex flightMu;  // guards inFlight
  std::condition_variable flightIdle;
  std::unordered_set<std::string> inFlight;  // key scopes whose refresh waits or runs
  std::atomic<std::uint64_t> started{0};

  // The key scopes whose last refresh failed, so that a failure is logged
  // once per key until a refresh for that key succeeds. Two generations of
  // at most kFailingGeneration scopes: when the current one is full it
  // becomes the previous one and the old previous one is dropped, so a
  // failing key is forgotten (and logged again at its next failure) at the
  // latest two rotations after its failure.
  std::mutex failingMu;  // guards failingCur and failingPrev
  std::unordered_set<std::string> failingCur, failingPrev;

  std::atomic<bool> closed{false};

  State(Options& o, const core::Clock& c, core::Logger& l)
      : cfg(std::move(o.config)),
        client(std::move(o.client)),
        clock(c),
        log(l),
        refreshTimeout(o.refreshTimeout),
        closeDeadline(o.closeDeadline),
        root(core::Context::background().withCancel()) {}

  // claim(): marks the scope as refreshing; false when it already is (or
  // too many refreshes wait).
  bool claim(const std::string& scope) {
    std::lock_guard lock(flightMu);
    if (inFlight.size() >= kMaxInFlight) return false;
    return inFlight.insert(scope).second;
  }

  void release(const std::string& scope) {
    std::lock_guard lock(flightMu);
    inFlight.erase(scope);
    if (inFlight.empty()) flightIdle.notify_all();
  }

  void refresh(const std::string& key, const std::string& scope) {
    auto [ctx, cancel] = root.first.withTimeout(refreshTimeout);
    auto answer = client->GetAccountBalance(ctx, key);
    cancel();
    if (!answer) return refreshFailed(key, scope, answer.error().text());
    ProductBalances balances = Balances(*answer);
    if (balances.credits.empty()) {
      return refreshFailed(key, scope, "the account-balance response listed no product balances");
    }
    if (markFailing(scope, false)) {
      log.print("low-balance: balance refresh for token_fp=" + fingerprint(key) + " succeeded again");
    }
    auto snapshot = std::make_shared<BalanceSnapshot>(BalanceSnapshot{std::move(balances), clock.now() + cfg.ttl});
    balanceCache->Set(snapshotKey(scope), std::move(snapshot), cfg.ttl);
  }

  void refreshFailed(const std::string& key, const std::string& scope, const std::string& why) {
    if (!markFailing(scope, true)) {
      log.print(core::LogLevel::warn, "low-balance: balance refresh for token_fp=" + fingerprint(key) + " failed, notices skipped: " + why);
    }
  }

  // markFailing(): records whether the scope's refresh failed; returns
  // whether it was recorded as failing before.
  bool markFailing(const std::string& scope, bool failed) {
    std::lock_guard lock(failingMu);
    const bool was = failingCur.erase(scope) + failingPrev.erase(scope) > 0;
    if (failed) {
      if (failingCur.size() >= kFailingGeneration) {
        failingPrev = std::move(failingCur);
        failingCur = {};
      }
      failingCur.insert(scope);
    }
    return was;
  }

  // fingerprint(): the key as log lines name it: the first 12 hex digits of
  // its SHA-256, "-" for the server-wide key.
  static std::string fingerprint(const std::string& key) {
    return key.empty() ? "-" : callctx::TokenCacheScope(key).substr(0, 12);
  }

  // shouldSendNotice(): whether the notice may go out now; records it when so.
  bool shouldSendNotice(const std::string& noticeKey) {
    auto first = notices->Mark(core::Context::background(), noticeKey, cfg.cooldown);
    return first && *first;
  }
};

core::Result<std::shared_ptr<Engine>> Engine::Create(Options options) {
  const core::Clock& clock = options.clock ? *options.clock : core::systemClock();
  core::Logger& log = options.logger ? *options.logger : core::processLogger();
  // A size below 1 keeps no snapshot, like the other result caches.
  auto c = cache::NewCostBoundedCache<BalanceSnapshot>(std::max(0LL, options.cacheSizeMB), &jsonCost, &clock);
  if (!c) return core::Wrap("failed to create low-balance snapshot cache", c.error());
  auto shared = std::move(options.shared);
  auto state = std::make_shared<State>(options, clock, log);
  state->balanceCache = std::move(*c);
  state->notices = std::make_shared<NoticeMemory>(clock);
  if (shared) {
    if (options.cacheSizeMB > 0) {
      state->balanceCache = std::make_shared<store::SharedCache<BalanceSnapshot>>(
          shared, std::move(state->balanceCache), snapshotCodec(), clock);
    }
    state->notices = std::make_shared<store::CooldownMarkers>(shared, std::move(state->notices));
  }
  return std::shared_ptr<Engine>(new Engine(std::move(state)));
}

Engine::Engine(std::shared_ptr<State> state)
    : state_(std::move(state)),
      pool_(std::make_unique<core::WorkerPool>(
          core::WorkerPool::Options{.maxThreads = 4, .idleTimeout = std::chrono::seconds(5)})) {}

Engine::~Engine() { Close(); }

bool Engine::enabled() const { return state_->cfg.enabled; }

void Engine::startRefresh(std::string key) {
  State& s = *state_;
  if (s.closed.load()) return;
  std::string scope = callctx::TokenCacheScope(key);
  if (!s.claim(scope)) return;
  ++s.started;
  const bool queued = pool_->submit([st = state_, key = std::move(key), scope]() noexcept {
    try {
      st->refresh(key, scope);
    } catch (...) {  // a refresh never takes the pool thread down
      st->refreshFailed(key, scope, "unexpected error");
    }
    st->release(scope);
  });
  if (!queued) s.release(scope);
}

void Engine::AfterCall(const core::Context& ctx, const mcp::CallToolRequest& req, mcp::CallToolResult& result) {
  State& s = *state_;
  if (!s.cfg.enabled) return;
  try {
    const bool refused = result.isError;
    if (refused && response::ResultCause(result) != "upstream_refused") return;
    const auto product = ProductIDForTool(req.name);
    if (!product) return;

    std::string key = callctx::TokenFromContext(ctx);
    const std::string scope = callctx::TokenCacheScope(key);
    const auto snapshot = s.balanceCache->Get(snapshotKey(scope));
    if (!snapshot || !(s.clock.now() < snapshot->expiresAt)) return startRefresh(std::move(key));

    const auto& balances = snapshot->balances;
    const auto credits = balances.credits.find(*product);
    if (credits == balances.credits.end()) return;
    const auto named = balances.names.find(*product);
    const std::string_view name = named == balances.names.end() ? std::string_view() : named->second;
    if (name.empty()) return;

    if (refused) {
      if (credits->second != 0) return;
      result.content.push_back(mcp::Content::makeText(
          "This account showed 0 " + std::string(name) +
          " credits when its balance was last checked, which would explain this refusal. See balances at " +
          std::string(defaults::kProductsPageURL)));
      return;
    }

    const std::int64_t left = credits->second;
    if (left < 1 || left > kMaxCountedCredits) return;
    const auto own = s.cfg.thresholds.find(*product);
    const std::int64_t threshold = own == s.cfg.thresholds.end() ? s.cfg.threshold : own->second;
    if (left > threshold) return;
    if (!s.shouldSendNotice("lb_sent:" + scope + ":" + std::to_string(*product))) return;

    const std::string family = callctx::ClientFamilyFromContext(ctx);
    const bool neutral = family == "chatgpt" || family == "codex";
    result.content.push_back(mcp::Content::makeText(
        "\xE2\x9A\xA0\xEF\xB8\x8F Low balance: your Velloran " + std::string(name) + " credits are running low (" +
        std::to_string(left) + " remaining). " +
        (neutral ? "Plans and credit options: " : "Top up or upgrade to avoid interruptions: ") + pricingLink()));
    toolmetrics::notices().Record(name);
  } catch (...) {  // the result goes on unchanged
  }
}

void Engine::Prewarm(const core::Context& ctx) {
  if (!state_->cfg.enabled) return;
  std::string key = callctx::TokenFromContext(ctx);
  if (!key.empty()) startRefresh(std::move(key));
}

void Engine::Close() {
  State& s = *state_;
  if (s.closed.exchange(true)) return;
  s.root.second();
  if (!pool_->shutdown(s.closeDeadline)) s.log.print(core::LogLevel::warn, "low-balance: balance refreshes still running at shutdown");
  s.balanceCache->Close();
}

bool Engine::waitIdleForTest(std::chrono::milliseconds deadline) {
  State& s = *state_;
  std::unique_lock lock(s.flightMu);
  return s.flightIdle.wait_for(lock, deadline, [&] { return s.inFlight.empty(); });
}

std::uint64_t Engine::refreshesStartedForTest() const { return state_->started.load(); }

core::Result<EnginePtr> NewHook(Config config, std::shared_ptr<upstream::WhoisClient> client, long long cacheSizeMB,
                                store::SharedPtr shared) {
  Engine::Options options;
  options.config = std::move(config);
  options.client = std::move(client);
  options.cacheSizeMB = cacheSizeMB;
  options.shared = std::move(shared);
  return Engine::Create(std::move(options));
}

}  // namespace velloran::lowbalance
