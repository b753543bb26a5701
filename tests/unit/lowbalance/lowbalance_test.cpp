// The low-balance engine over a fake balance source and a fake clock: the
// settings, thresholds, the cooldown, the refusal hint, refreshes (one per
// key at a time, failures that add nothing) and Close().
#include "lowbalance/lowbalance.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/settings.hpp"
#include "callctx/values.hpp"
#include "core/json_decode.hpp"
#include "lowbalance/products.hpp"
#include "response/response.hpp"
#include "support/fake_whois_client.hpp"
#include "upstream/errors.hpp"

namespace velloran::lowbalance {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::_;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;
using velloran::testing::FakeWhoisClient;

// Drives the engine through AfterCall and Prewarm, with a mocked balance client and a clock the
// tests move by hand. A call that finds no fresh snapshot starts a refresh on another thread and
// adds nothing, so most tests call prime() first and then look at what later calls append.
// waitIdleForTest marks the point where a refresh has ended and its result or log line can be
// checked. The fixture shares the client, clock and logger with each engine made by make(). Tests
// without the fixture cover the settings, a cache that can't be created and the decoding of
// balances.
constexpr std::string_view kNotice1 =
    "\xE2\x9A\xA0\xEF\xB8\x8F Low balance: your Velloran Registry Lookup API credits are running low (%d remaining). "
    "Top up or upgrade to avoid interruptions: "
    "https://www.velloranapi.com/pricing?utm_source=mcp-server&utm_medium=in-product&utm_campaign=low_balance";

// The template must contain "%d": find() would otherwise return npos and replace() would throw.
std::string notice(std::string_view templ, std::int64_t left) {
  std::string s(templ);
  s.replace(s.find("%d"), 2, std::to_string(left));
  return s;
}

// answer(): a balance answer with the given credits per product.
json::object answer(const std::map<int, std::int64_t>& credits) {
  json::array data;
  for (const auto& [id, c] : credits) {
    // An id without a known product name still goes into the answer, as "Other API".
    const auto name = ProductName(id);
    json::object product{{"id", id}, {"name", std::string(name ? *name : "Other API")}};
    data.push_back(json::object{{"product_id", id}, {"credits", c}, {"product", std::move(product)}});
  }
  return json::object{{"data", std::move(data)}};
}

mcp::CallToolResult success() { return mcp::CallToolResult::text("{}"); }
// The cause decides whether the hint may appear: with the same zero balance, "upstream_refused"
// gets it and "upstream_5xx" does not.
mcp::CallToolResult refusal() {
  return response::ErrorWithCause(core::Error::New("upstream refused"), "upstream_refused");
}

class LowBalanceTest : public ::testing::Test {
 protected:
  // Turns the engine on whatever cfg says, so tests set only the values they care about. The
  // engine holds pointers to the fixture's clock and logger and must not outlive the fixture. The
  // 200 ms refresh limit keeps tests with a hanging client short.
  std::shared_ptr<Engine> make(Config cfg, long long cacheMB = 1) {
    cfg.enabled = true;
    Engine::Options o;
    o.config = std::move(cfg);
    o.client = client;
    o.cacheSizeMB = cacheMB;
    o.clock = &clock;
    o.logger = &log;
    o.refreshTimeout = 200ms;
    auto e = Engine::Create(std::move(o));
    EXPECT_TRUE(e.ok());
    return *e;
  }

  // call(): one call of `tool` through the hook; the texts it appended.
  std::vector<std::string> call(Engine& e, std::string_view tool, mcp::CallToolResult r = success(),
                                const core::Context& ctx = core::Context::background()) {
    // The result already holds its own text, so only entries from this index on were added by the
    // hook.
    const std::size_t before = r.content.size();
    mcp::CallToolRequest req;
    req.name = std::string(tool);
    e.AfterCall(ctx, req, r);
    std::vector<std::string> out;
    for (std::size_t i = before; i < r.content.size(); ++i) out.push_back(r.content[i].text);
    return out;
  }

  // prime(): the first eligible call starts the refresh and adds nothing.
  void prime(Engine& e, const core::Context& ctx = core::Context::background()) {
    EXPECT_TRUE(call(e, "whois", success(), ctx).empty());
    // Without this wait the next call could still find no snapshot. A failure here leaves prime()
    // but not the test that called it.
    ASSERT_TRUE(e.waitIdleForTest(5s));
  }

  std::shared_ptr<NiceMock<FakeWhoisClient>> client = std::make_shared<NiceMock<FakeWhoisClient>>();
  core::FakeClock clock;
  core::Logger log;
  std::vector<std::string> logged;
  // Guards logged, because refreshes write their log lines from another thread while the test
  // reads them.
  std::mutex logMu;

  void SetUp() override {
    log.setSinkForTest([this](std::string_view l) {
      std::lock_guard lock(logMu);
      logged.emplace_back(l);
    });
  }
};

TEST(LowBalanceConfig, FromEnvironment) {
  struct Case {
    std::string_view name;
    std::map<std::string, std::string> env;
    bool enabled;
    std::int64_t threshold;
    std::map<std::int64_t, std::int64_t> thresholds;
    std::chrono::nanoseconds ttl, cooldown;
  };
  // Bad entries in the thresholds object are dropped one by one: "x" is no number, "9" is a string
  // and 2.5 is not whole, which leaves 14 and 92, the latter with a threshold of 0. An object that
  // doesn't parse is dropped whole. An empty cooldown counts as malformed and gives the default of
  // 1h.
  const Case cases[] = {
      {"defaults", {}, false, 100, {}, 5min, 1h},
      {"enabled by 1", {{"VELLORANAPI_LOW_BALANCE_NOTICE", "1"}}, true, 100, {}, 5min, 1h},
      {"TRUE and padded values do not enable", {{"VELLORANAPI_LOW_BALANCE_NOTICE", " true"}}, false, 100, {}, 5min, 1h},
      {"every setting",
       {{"VELLORANAPI_LOW_BALANCE_NOTICE", "true"},
        {"VELLORANAPI_LOW_BALANCE_THRESHOLD", "250"},
        {"VELLORANAPI_LOW_BALANCE_THRESHOLDS", R"({"14":500,"x":7,"1":"9","8":2.5,"92":0})"},
        {"VELLORANAPI_LOW_BALANCE_TTL", "30s"},
        {"VELLORANAPI_LOW_BALANCE_COOLDOWN", "10m0s"}},
       true, 250, {{14, 500}, {92, 0}}, 30s, 10min},
      {"malformed values keep defaults",
       {{"VELLORANAPI_LOW_BALANCE_THRESHOLD", "12x"},
        {"VELLORANAPI_LOW_BALANCE_THRESHOLDS", R"({"14":500)"},
        {"VELLORANAPI_LOW_BALANCE_TTL", "5 minutes"},
        {"VELLORANAPI_LOW_BALANCE_COOLDOWN", ""}},
       false, 100, {}, 5min, 1h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings are read through a lookup function, so the test never touches the process
    // environment. An unset name gives nullopt, which is distinct from a name set to an empty
    // string.
    const Config cfg = app::resolveLowBalanceConfig([&](std::string_view name) -> std::optional<std::string> {
      const auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(cfg.enabled, c.enabled);
    EXPECT_EQ(cfg.threshold, c.threshold);
    EXPECT_EQ(cfg.thresholds, c.thresholds);
    EXPECT_EQ(cfg.ttl, c.ttl);
    EXPECT_EQ(cfg.cooldown, c.cooldown);
  }
}

TEST_F(LowBalanceTest, Thresholds) {
  struct Case {
    std::string_view name, tool;
    std::int64_t credits;
    bool notice;
  };
  // Threshold 100, and 500 for the domain research product (14).
  const Case cases[] = {
      {"at the threshold", "whois", 100, true},
      {"just above", "whois", 101, false},
      {"one left", "whois", 1, true},
      {"none left on a success", "whois", 0, false},
      {"negative", "whois", -5, false},
      {"own threshold of the product", "whois_history", 500, true},
      {"above its own threshold", "whois_history", 501, false},
      {"unlimited", "whois_history", 1000000000, false},
      {"no product", "account_balance", 5, false},
  };
  Config cfg;
  // Product 1 has no entry here and falls back to the general threshold of 100.
  cfg.thresholds = {{14, 500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine for each case starts without a snapshot or a running cooldown, so one case
    // can't silence the next.
    auto e = make(cfg);
    // Both products get the same balance, so the outcome depends on the tool's own threshold: 500
    // draws a notice for whois_history but would be far above the limit for whois.
    EXPECT_CALL(*client, GetAccountBalance(_, _)).WillRepeatedly(Return(answer({{1, c.credits}, {14, c.credits}})));
    // Priming with whois also serves the whois_history cases, since one snapshot holds the
    // balances of all products in the answer.
    prime(*e);
    const auto added = call(*e, c.tool);
    // On a success a notice needs a balance from 1 up to the threshold; 0 and negative balances
    // stay silent here.
    if (!c.notice) {
      EXPECT_THAT(added, ::testing::IsEmpty());
    } else if (c.tool == "whois") {
      EXPECT_THAT(added, ::testing::ElementsAre(notice(kNotice1, c.credits)));
    } else {
      ASSERT_EQ(added.size(), 1u);
      EXPECT_THAT(added[0], ::testing::HasSubstr("Domain Insight Bundle credits are running low (500 remaining)"));
    }
  }
}

TEST_F(LowBalanceTest, CooldownPerProductAndKey) {
  Config cfg;
  cfg.cooldown = 1h;
  // Longer than the 61 minutes the clock moves below, so the snapshot stays fresh and only the
  // cooldown decides.
  cfg.ttl = 24h;
  auto e = make(cfg);
  EXPECT_CALL(*client, GetAccountBalance(_, _)).WillRepeatedly(Return(answer({{1, 42}, {26, 42}})));
  prime(*e);
  EXPECT_EQ(call(*e, "whois").size(), 1u);
  EXPECT_TRUE(call(*e, "whois").empty()) << "within the cooldown";
  EXPECT_TRUE(call(*e, "bulk_whois").empty()) << "same product";
  EXPECT_EQ(call(*e, "dns_lookup").size(), 1u) << "another product";

  // Snapshots are kept per key as well, so the new key needs its own refresh before it can get a
  // notice.
  const core::Context other = callctx::WithToken(core::Context::background(), "other-key");
  prime(*e, other);
  EXPECT_EQ(call(*e, "whois", success(), other).size(), 1u) << "another key";

  clock.advance(59min);
  // This silent call must not restart the cooldown. The next one comes 61 minutes after the first
  // notice but only 2 minutes after this call, and it is expected to give a notice.
  EXPECT_TRUE(call(*e, "whois").empty());
  clock.advance(2min);
  EXPECT_EQ(call(*e, "whois").size(), 1u) << "after the cooldown";
}

TEST_F(LowBalanceTest, RefusalHintAndChatgptWording) {
  auto e = make({});
  // Product 1 is used up and product 26 is low, so the same refusal can be tried with and without
  // credits left.
  EXPECT_CALL(*client, GetAccountBalance(_, _)).WillRepeatedly(Return(answer({{1, 0}, {26, 7}})));
  prime(*e);
  // A zero balance speaks up only on a refusal; the same balance on a success adds nothing, as the
  // Thresholds test shows.
  EXPECT_THAT(call(*e, "whois", refusal()),
              ::testing::ElementsAre("This account showed 0 Registry Lookup API credits when its balance was last "
                                     "checked, which would explain this refusal. See balances at "
                                     "https://user.velloranapi.com/products"));
  EXPECT_TRUE(call(*e, "dns_lookup", refusal()).empty()) << "credits left: no hint";
  EXPECT_TRUE(call(*e, "whois", response::ErrorWithCause(core::Error::New("x"), "upstream_5xx")).empty());

  // The context still has no key, so it uses the snapshot primed above. The dns_lookup refusal
  // added no text and so started no cooldown that could hide this notice.
  const core::Context chatgpt = callctx::WithClientFamily(core::Context::background(), "chatgpt");
  const auto added = call(*e, "dns_lookup", success(), chatgpt);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_THAT(added[0], ::testing::HasSubstr("Name Record API credits are running low (7 remaining). Plans and "
                                             "credit options: https://www.velloranapi.com/pricing?"));
}

TEST_F(LowBalanceTest, SnapshotExpiresAndRefreshesOnce) {
  Config cfg;
  cfg.ttl = 5min;
  // With no cooldown, the empty result after the snapshot expires can only come from the expiry.
  cfg.cooldown = 0s;
  auto e = make(cfg);
  std::atomic<int> calls{0};
  std::promise<void> gate;
  // Shared because each refresh waits on it: the first is held until the gate opens, and the one
  // after the expiry passes straight through.
  std::shared_future<void> open = gate.get_future().share();
  EXPECT_CALL(*client, GetAccountBalance(_, _)).WillRepeatedly(Invoke([&](auto&&...) {
    ++calls;
    open.wait();
    return answer({{1, 42}});
  }));
  // Twenty concurrent calls while the snapshot is missing start one refresh.
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) threads.emplace_back([&] { EXPECT_TRUE(call(*e, "whois").empty()); });
  // The gate is still closed here, so the joins finish only if no call waits for the refresh. It
  // also keeps that refresh running until all twenty calls have been made.
  for (auto& t : threads) t.join();
  gate.set_value();
  ASSERT_TRUE(e->waitIdleForTest(5s));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(call(*e, "whois").size(), 1u);
  EXPECT_EQ(e->refreshesStartedForTest(), 1u) << "a fresh snapshot costs no request";

  // A snapshot whose age is exactly the ttl of 5 minutes already counts as expired.
  clock.advance(5min);
  EXPECT_TRUE(call(*e, "whois").empty()) << "expired: refresh, nothing added";
  ASSERT_TRUE(e->waitIdleForTest(5s));
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(LowBalanceTest, FailedRefreshesAddNothingAndLogOnce) {
  auto e = make({});
  EXPECT_CALL(*client, GetAccountBalance(_, _))
      .WillRepeatedly(Return(core::Error::New("upstream answered 500")));
  // The clock stands still, yet each call starts a refresh: a failure stores no snapshot and does
  // not hold back the next attempt. Three refreshes still give one log line.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(call(*e, "whois").empty());
    ASSERT_TRUE(e->waitIdleForTest(5s));
  }
  EXPECT_EQ(e->refreshesStartedForTest(), 3u);
  std::lock_guard lock(logMu);
  // A call without a key is logged with "-" in place of a fingerprint.
  EXPECT_THAT(logged, ::testing::ElementsAre(
                          "low-balance: balance refresh for token_fp=- failed, notices skipped: upstream answered 500"));
}

// The failure memory is per key: a good key's refresh does not re-arm the
// line of a bad one, and each key is named by its fingerprint. It is
// bounded: two generations of 4096 keys, so a key is forgotten, and logged
// again, once 8192 other keys have failed after it.
TEST_F(LowBalanceTest, RefreshFailuresAreLoggedOncePerKey) {
  auto e = make({});
  EXPECT_CALL(*client, GetAccountBalance(_, _)).WillRepeatedly(Invoke([](const core::Context&, std::string_view key) {
    // 5000 credits are well above the default threshold of 100, so the good key's calls add
    // nothing either.
    if (key.starts_with("good")) return upstream::JsonResult(answer({{1, 5000}}));
    return upstream::JsonResult(core::Error::New("upstream answered 401"));
  }));
  const auto as = [](std::string key) { return callctx::WithToken(core::Context::background(), std::move(key)); };
  // The log names a key by the first 12 characters of its cache scope, never by the key itself.
  const std::string badLine = "low-balance: balance refresh for token_fp=" +
                              callctx::TokenCacheScope("bad-key").substr(0, 12) +
                              " failed, notices skipped: upstream answered 401";
  for (const char* key : {"bad-key", "good-key", "bad-key", "good-key", "bad-key"}) {
    clock.advance(6min);  // the good key's snapshot has expired: every call refreshes
    EXPECT_TRUE(call(*e, "whois", success(), as(key)).empty());
    ASSERT_TRUE(e->waitIdleForTest(5s));
  }
  {
    std::lock_guard lock(logMu);
    EXPECT_THAT(logged, ::testing::ElementsAre(badLine));
    // Cleared so that the count at the end covers only the lines from here on.
    logged.clear();
  }

  for (int i = 0; i < 2 * 4096; ++i) {
    EXPECT_TRUE(call(*e, "whois", success(), as("other-" + std::to_string(i))).empty());
    // Waiting after every 512 calls keeps at most 512 refreshes outstanding; 8192 calls make 16
    // such waits.
    if (i % 512 == 511) {
      ASSERT_TRUE(e->waitIdleForTest(5s));
    }
  }
  ASSERT_TRUE(e->waitIdleForTest(5s));
  EXPECT_TRUE(call(*e, "whois", success(), as("bad-key")).empty());
  ASSERT_TRUE(e->waitIdleForTest(5s));
  std::lock_guard lock(logMu);
  // One line for each of the 8192 other keys, plus the repeated line for the bad key.
  EXPECT_EQ(logged.size(), 2u * 4096 + 1);
  EXPECT_EQ(logged.back(), badLine) << "forgotten after two generations, so logged again";
}

TEST_F(LowBalanceTest, SlowRefreshTimesOutWithoutDelayingTheCall) {
  // Declared before the engine: the last call below starts a refresh that
  // the engine's destructor cancels and joins, and that refresh reads these.
  std::atomic<bool> callReturned{false};
  std::atomic<int> refreshesThatSawTheCallBack{0};
  auto e = make({});
  EXPECT_CALL(*client, GetAccountBalance(_, _)).WillRepeatedly(Invoke([&](const core::Context& ctx, auto&&) {
    // Within its own limit, the refresh waits for the call that started it
    // to come back: a hook that waited for the refresh would never let it.
    while (!callReturned.load() && !ctx.done()) std::this_thread::sleep_for(1ms);
    // Counts only refreshes that saw the call return. Had the hook waited, the loop would have
    // ended at the 200 ms limit with the flag still false, and the count would be 0.
    if (callReturned.load()) ++refreshesThatSawTheCallBack;
    (void)ctx.sleepFor(1h);  // wakes when its 200 ms limit ends
    return core::Result<json::object>(ctx.err());
  }));
  EXPECT_TRUE(call(*e, "whois").empty());
  // Set only after the hook is back, which lets the refresh leave its loop.
  callReturned = true;
  ASSERT_TRUE(e->waitIdleForTest(5s)) << "the refresh ends at its limit";
  EXPECT_EQ(refreshesThatSawTheCallBack.load(), 1) << "the hook waited for the refresh";
  // The refresh that timed out left no snapshot, so there is still nothing to add.
  EXPECT_TRUE(call(*e, "whois").empty());
}

TEST_F(LowBalanceTest, CloseCancelsARunningRefresh) {
  Config cfg;
  auto e = make(cfg);
  std::promise<void> running;
  EXPECT_CALL(*client, GetAccountBalance(_, _)).WillOnce(Invoke([&](const core::Context& ctx, auto&&) {
    // Tells the test that the refresh is inside the client call, so that Close() meets a running
    // refresh and not one yet to start.
    running.set_value();
    (void)ctx.sleepFor(1h);
    return core::Result<json::object>(ctx.err());
  }));
  EXPECT_TRUE(call(*e, "whois").empty());
  running.get_future().wait();
  e->Close();
  // A wait of 0 ms passes only if Close() has already seen the refresh end before returning.
  EXPECT_TRUE(e->waitIdleForTest(0ms));
  e->Close();  // idempotent
  // The hook may still be called after Close(); it adds nothing and starts no refresh.
  EXPECT_TRUE(call(*e, "whois").empty());
  EXPECT_EQ(e->refreshesStartedForTest(), 1u) << "no refresh after Close";
}

TEST_F(LowBalanceTest, DisabledOrUncached) {
  // Built by hand because make() would turn the engine on; here enabled keeps its default, which
  // is off.
  Engine::Options o;
  o.client = client;
  o.cacheSizeMB = 1;
  o.clock = &clock;
  auto off = Engine::Create(std::move(o));
  ASSERT_TRUE(off.ok());
  // A disabled engine must not ask for a balance, neither after a call nor on Prewarm with a key.
  EXPECT_CALL(*client, GetAccountBalance(_, _)).Times(0);
  EXPECT_TRUE(call(**off, "whois").empty());
  (*off)->Prewarm(callctx::WithToken(core::Context::background(), "k"));
  EXPECT_EQ((*off)->refreshesStartedForTest(), 0u);
  ::testing::Mock::VerifyAndClearExpectations(client.get());

  // Cache size 0: every eligible call refreshes, none ever sees a snapshot.
  auto uncached = make({}, 0);
  EXPECT_CALL(*client, GetAccountBalance(_, _)).WillRepeatedly(Return(answer({{1, 0}})));
  // A refusal with a balance of 0 would draw the hint if the first refresh had left a snapshot, so
  // the second empty result shows that none was kept.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(call(*uncached, "whois", refusal()).empty());
    ASSERT_TRUE(uncached->waitIdleForTest(5s));
  }
  EXPECT_EQ(uncached->refreshesStartedForTest(), 2u);
}

TEST_F(LowBalanceTest, PrewarmNeedsACallerKey) {
  auto e = make({});
  // The expectation names the key and allows one request, so the call at the end has to live off
  // the prewarmed snapshot.
  EXPECT_CALL(*client, GetAccountBalance(_, "hosted-key")).WillOnce(Return(answer({{1, 42}})));
  // Without a key in the context, Prewarm starts nothing.
  e->Prewarm(core::Context::background());
  EXPECT_EQ(e->refreshesStartedForTest(), 0u);
  const core::Context hosted = callctx::WithToken(core::Context::background(), "hosted-key");
  e->Prewarm(hosted);
  ASSERT_TRUE(e->waitIdleForTest(5s));
  // No prime() comes before this call: Prewarm has taken the place of the first, silent one.
  EXPECT_EQ(call(*e, "whois", success(), hosted).size(), 1u) << "the first call already sees the snapshot";
}

TEST(LowBalanceCreate, CacheError) {
  Engine::Options o;
  // The engine is left disabled, so the test also shows that Create reports a cache error for an
  // engine that is off.
  o.cacheSizeMB = 1LL << 60;  // a budget beyond 64 bits
  auto e = Engine::Create(std::move(o));
  ASSERT_FALSE(e.ok());
  EXPECT_THAT(e.error().text(), ::testing::StartsWith("failed to create low-balance snapshot cache: "));
}

}  // namespace
}  // namespace velloran::lowbalance

namespace velloran::lowbalance {
namespace {

TEST(Balances, NumbersBeyond64BitsAreHeldAtTheEnds) {
  // Out-of-range credits are clamped to the limits of int64, and 7.9 loses its fraction and
  // becomes 7. Products 8 and 14 have no product object, yet their credits are still kept.
  auto doc = core::decodeJson(R"({"data":[
      {"product_id":1,"credits":123456789012345678901234567890,"product":{"name":"Registry Lookup API"}},
      {"product_id":8,"credits":-123456789012345678901234567890},
      {"product_id":14,"credits":7.9}]})");
  ASSERT_TRUE(doc.ok());
  const ProductBalances b = Balances(doc->as_object());
  EXPECT_EQ(b.credits, (std::map<std::int64_t, std::int64_t>{
                           {1, std::numeric_limits<std::int64_t>::max()},
                           {8, std::numeric_limits<std::int64_t>::min()},
                           {14, 7}}));
  EXPECT_EQ(b.names.at(1), "Registry Lookup API");
}

}  // namespace
}  // namespace velloran::lowbalance
