/*
 * Runs the Redis-backed stores against a real server and checks what replicas see of each other's
 * writes. Each replica is a Shared connection of its own to the fixture's one server, so a mark,
 * token or cached batch written through one and seen through another must have passed through
 * Redis. The fixture starts the server before each test, and replica() waits until its client is
 * up. One test stops and restarts the server to check the fallbacks and the recovery. The last
 * test needs no server: it sends values through the codecs and back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "lowbalance/lowbalance.hpp"
#include "oauth2/nonce.hpp"
#include "ratelimit/limiter.hpp"
#include "store/redis_stores.hpp"
#include "store/shared_cache.hpp"
#include "tools/research/cache_codecs.hpp"
#include "tools/research/paging.hpp"
#include "support/redis_server.hpp"

namespace velloran::store {
namespace {

using namespace std::chrono_literals;
using tools::CachedSubdomainResult;

// Lines a replica's store logged.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  // Declared last and so destroyed first, while the mutex and the vector its sink uses still
  // exist.
  core::Logger logger;
  Lines() {
    logger.setSinkForTest([this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
  }
  // Counts the lines that contain the part, not its occurrences: a line that holds it twice adds
  // 1. The lock allows a call while another thread is logging.
  int count(std::string_view part) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
};

class RedisStores : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(redis_.start(), ""); }

  // replica(): one more replica's connection to the shared server.
  SharedPtr replica(Lines* lines = nullptr) {
    // The endpoint comes from the running server's URL, so call this after SetUp. Without lines of
    // its own, a replica logs to quiet_, which as a fixture member outlives the connections made
    // in a test body.
    auto endpoint = redis::parseURL(redis_.url());
    EXPECT_TRUE(endpoint);
    auto s = Shared::Connect({.endpoint = *endpoint, .timeout = 300ms, .logger = lines ? &lines->logger : &quiet_.logger});
    EXPECT_TRUE(s->client().waitUpForTest(5s));
    return s;
  }
  testing::RedisServer redis_;
  Lines quiet_;
};

// Two threads mark the same key through separate connections. Exactly one Mark may return true; a
// new key in each of the 200 rounds gives the race a fresh start.
TEST_F(RedisStores, RacingMarksHaveOneWinner) {
  auto a = replica(), b = replica();
  RedisMarkers ma(a, "code"), mb(b, "code");
  for (int round = 0; round < 200; ++round) {
    const std::string key = "race-" + std::to_string(round);
    std::atomic<int> wins{0};
    auto mark = [&](RedisMarkers& m) {
      auto r = m.Mark(core::Context::background(), key, 10s);
      ASSERT_TRUE(r) << r.error().text();
      // Adds 1 for a true mark and 0 for a false one. A failed Mark leaves the lambda at the
      // assertion above and adds nothing.
      wins += *r;
    };
    std::thread t1(mark, std::ref(ma)), t2(mark, std::ref(mb));
    t1.join();
    t2.join();
    ASSERT_EQ(wins.load(), 1) << "round " << round;
  }
}

TEST_F(RedisStores, BucketBudgetIsSharedByReplicas) {
  auto a = replica(), b = replica();
  auto fallback = std::make_shared<ratelimit::Limiter>(0.001, 10);
  // Both limiters use the name "mcp" and the same scope, which makes them draw on one bucket: 10
  // tokens, refilled at 0.001 a second. The refill during the loop is negligible.
  RedisBuckets ba(a, "mcp", 0.001, 10, fallback), bb(b, "mcp", 0.001, 10, fallback);
  int allowed = 0;
  core::Duration lastWait{};
  for (int i = 0; i < 20; ++i) {
    // Even rounds ask the first replica, odd ones the second, 10 calls each. With a bucket per
    // replica all 20 would pass.
    auto [ok, wait] = (i % 2 ? bb : ba).Allow("scope");
    allowed += ok;
    if (!ok) lastWait = wait;
  }
  EXPECT_EQ(allowed, 10);  // one budget, not one per replica
  EXPECT_GT(lastWait, 900s);  // about a thousand seconds until one token is back
  EXPECT_EQ(fallback->size(), 0u) << "the memory limiter is not asked while Redis answers";
}

TEST_F(RedisStores, RefreshTokenAcrossReplicas) {
  // The first use of a token succeeds in both cases. A second use, on the other replica, is
  // allowed only while the grace lasts.
  struct Case {
    const char* name;
    core::Duration grace;
    bool secondAllowed;
  } cases[] = {{"within the grace", 1h, true}, {"beyond the grace", 0s, false}};
  auto a = replica(), b = replica();
  RedisRefreshUses ua(a), ub(b);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A key for each case, as a use left by the case before would make this first use a second
    // one.
    const std::string key = std::string("token-") + c.name;
    const auto end = core::systemClock().now() + 1h;
    auto first = ua.Use(core::Context::background(), key, c.grace, end);
    if (c.grace == 0s) std::this_thread::sleep_for(5ms);  // past a grace of 0 on the server's clock
    auto second = ub.Use(core::Context::background(), key, c.grace, end);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(*first);
    EXPECT_EQ(*second, c.secondAllowed);
  }
}

TEST_F(RedisStores, RevokedFamilyAcrossReplicasUntilItsEnd) {
  auto a = replica(), b = replica();
  RedisRevokedFamilies ra(a), rb(b);
  const auto& ctx = core::Context::background();
  // Not revoked yet: this shows that the true answer below comes from the Revoke call.
  EXPECT_FALSE(*rb.Revoked(ctx, "family-1"));
  // Revoke returns an error or nothing, so false here means that it succeeded.
  ASSERT_FALSE(ra.Revoke(ctx, "family-1", core::systemClock().now() + 1h));
  EXPECT_TRUE(*rb.Revoked(ctx, "family-1"));
  // One that has ended is not kept; one that ends at once goes at once.
  ASSERT_FALSE(ra.Revoke(ctx, "family-2", core::systemClock().now() - 1s));
  ASSERT_FALSE(ra.Revoke(ctx, "family-3", core::systemClock().now() + 20ms));
  // Outlasts the 20ms end of family-3 by 30ms; family-2 ended a second before it was revoked.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(*rb.Revoked(ctx, "family-2"));
  EXPECT_FALSE(*rb.Revoked(ctx, "family-3"));
}

// A cached subdomain batch, as the tools cache it.
std::shared_ptr<const CachedSubdomainResult> batch(std::string name) {
  auto b = std::make_shared<CachedSubdomainResult>();
  b->Domain = "example.com";
  // The second row holds what an encoding can easily damage: a multi-byte character, angle
  // brackets, a quote, a negative number and a very large one.
  b->Results = {{std::move(name), 1, 2}, {"\xE2\x80\xA8<odd>\"", -5, 1LL << 60}};
  b->FetchedAt = core::systemClock().now();
  b->ExpiresAt = b->FetchedAt + 30min;
  b->NextUpstreamCursor = "c2";
  return b;
}

using Fetch = tools::research::CachedFetch<CachedSubdomainResult>;

// Each call builds a fetcher with a local cache of its own, so two fetchers have only the Redis
// behind their Shared in common.
std::unique_ptr<Fetch> fetcher(SharedPtr shared) {
  auto f = tools::research::newCachedFetch<CachedSubdomainResult>(1, "cache", core::systemClock(), std::move(shared),
                                                                   tools::research::subdomainCodec());
  return std::move(*f);
}

TEST_F(RedisStores, CachedBatchServesTheOtherReplica) {
  auto a = fetcher(replica()), b = fetcher(replica());
  int fetches = 0;
  const auto original = batch("www.example.com");
  auto fetch = [&]() -> Fetch::Result {
    ++fetches;
    return original;
  };
  // The first get misses and fetches, which also stores the batch in Redis. The second passes the
  // same fetch function, so a miss on the other replica would raise the count to 2.
  ASSERT_TRUE(a->get(core::Context::background(), "subdomains:scope:example.com", fetch));
  auto onB = b->get(core::Context::background(), "subdomains:scope:example.com", fetch);
  ASSERT_TRUE(onB);
  EXPECT_EQ(fetches, 1);
  const CachedSubdomainResult& got = **onB;
  EXPECT_EQ(got.Results.size(), 2u);
  EXPECT_EQ(got.Results[1].Subdomain, "\xE2\x80\xA8<odd>\"");
  EXPECT_EQ(got.Results[1].LastSeenUnixTimestamp, 1LL << 60);
  EXPECT_EQ(got.NextUpstreamCursor, "c2");
  EXPECT_EQ(got.ExpiresAt, original->ExpiresAt);  // kept exactly
}

TEST_F(RedisStores, ReplicaWaitsForTheFetchAnotherHolds) {
  auto a = fetcher(replica()), b = fetcher(replica());
  const std::string key = "subdomains:scope:locked.example";
  // The flags fix the order: B starts only once A is inside its fetch, and A leaves it only after
  // B has been seen waiting.
  std::atomic<bool> aFetching{false}, aMayFinish{false}, bDone{false};
  std::atomic<int> fetchesOnB{0};

  std::thread onA([&] {
    ASSERT_TRUE(a->get(core::Context::background(), key, [&]() -> Fetch::Result {
      aFetching = true;
      while (!aMayFinish) std::this_thread::yield();
      return batch("from-a");
    }));
  });
  while (!aFetching) std::this_thread::yield();
  std::thread onB([&] {
    auto r = b->get(core::Context::background(), key, [&]() -> Fetch::Result {
      ++fetchesOnB;
      return batch("from-b");
    });
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->Results[0].Subdomain, "from-a");
    bDone = true;
  });
  // While A's fetch runs, B neither fetches nor answers: it waits for A.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(fetchesOnB.load(), 0);
  EXPECT_FALSE(bDone.load());
  aMayFinish = true;
  onA.join();
  onB.join();
  // Checked again after the joins, as B could still have fetched once A was done. It took A's
  // batch instead.
  EXPECT_EQ(fetchesOnB.load(), 0);
}

TEST_F(RedisStores, UndecodableEntryIsAMiss) {
  auto shared = replica();
  auto cache = std::make_shared<SharedCache<CachedSubdomainResult>>(
      shared, *cache::NewCostBoundedCache<CachedSubdomainResult>(1), tools::research::subdomainCodec());
  // The first text is JSON with a number for the domain, the second is no JSON at all. Both go to
  // the same key, the second replacing the first.
  for (const char* text : {"{\"domain\":1}", "not json"}) {
    // Written past the cache, under the key the cache itself reads. With a different key, Get
    // would miss for lack of an entry and the decoding would go untested.
    ASSERT_TRUE(shared->client().command(core::Context::background(), {"SET", key("cache", "subdomains:x"), text}));
    EXPECT_EQ(cache->Get("subdomains:x"), nullptr);
  }
}

TEST_F(RedisStores, StoppedServerFallsBackOrRefusesThenRecovers) {
  // Declared before the connection that logs to it, so it is destroyed after it.
  Lines lines;
  auto shared = replica(&lines);
  RedisMarkers codes(shared, "code");
  CooldownMarkers cooldowns(shared, std::make_shared<lowbalance::NoticeMemory>(core::systemClock()));
  auto memoryLimiter = std::make_shared<ratelimit::Limiter>(0.001, 1);
  RedisBuckets buckets(shared, "mcp", 0.001, 1, memoryLimiter);
  auto local = *cache::NewCostBoundedCache<CachedSubdomainResult>(1);
  SharedCache<CachedSubdomainResult> cache(shared, local, tools::research::subdomainCodec());
  const auto ctx = core::Context::background();

  redis_.stop();
  auto code = codes.Mark(ctx, "code-1", 1min);
  ASSERT_FALSE(code);
  EXPECT_TRUE(isUnavailable(code.error()));  // fail closed: the facade refuses the code
  EXPECT_EQ(*cooldowns.Mark(ctx, "lb_sent:s:1", 1h), true);   // memory decides
  EXPECT_EQ(*cooldowns.Mark(ctx, "lb_sent:s:1", 1h), false);
  // The budget here is one token, so the first call passes and the second is refused. The
  // limiter's size of 1 below shows that it was the one asked.
  EXPECT_TRUE(buckets.Allow("k").first);   // the memory limiter's budget
  EXPECT_FALSE(buckets.Allow("k").first);
  EXPECT_EQ(memoryLimiter->size(), 1u);
  EXPECT_TRUE(cache.Set("subdomains:k", batch("kept"), 30min));  // kept locally
  EXPECT_NE(cache.Get("subdomains:k"), nullptr);
  // Several calls failed above, yet the outage is logged once, not once per call.
  EXPECT_EQ(lines.count("redis unavailable"), 1);

  ASSERT_EQ(redis_.start(), "");
  // The stores and their connection are the ones from before the stop, so the client has to
  // reconnect by itself.
  ASSERT_TRUE(shared->client().waitUpForTest(10s));
  auto again = codes.Mark(ctx, "code-1", 1min);
  ASSERT_TRUE(again) << again.error().text();
  // The refused mark left nothing behind: the same code can still be marked once, and only the
  // next try finds it used.
  EXPECT_TRUE(*again);
  EXPECT_FALSE(*codes.Mark(ctx, "code-1", 1min));
  // The memory limiter's single token is spent, so a pass shows that Redis decides again.
  EXPECT_TRUE(buckets.Allow("k").first);  // Redis' fresh bucket again
  EXPECT_EQ(lines.count("redis unavailable"), 1);
  // The client reports Up before its state callback has logged the
  // recovery; give the callback its moment.
  for (int i = 0; i < 200 && lines.count("redis available again") == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(lines.count("redis available again"), 1);
}

TEST(SharedStoreCodecs, EntriesReadBackExactly) {
  auto history = std::make_shared<tools::CachedWhoisHistoryResult>();
  history->Domain = "Example.com";
  // Parsing and rewriting this text would change it: the escape could come back as a plain
  // character, and 1e400 is too large for a double. Equality below shows that it is kept as text.
  history->RecordsJSON = R"({"a":"\u003c"},{"b":1e400})";
  // Offsets of the records in the text: the first takes 14 characters and the comma one, so the
  // second starts at 15.
  history->Starts = {0, 15};
  history->RecordsCount = 2;
  history->ExpiresAt = core::systemClock().now();
  const auto codec = tools::research::whoisHistoryCodec();
  auto back = codec.decode(codec.encode(*history));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ((*back)->RecordsJSON, history->RecordsJSON);
  EXPECT_EQ((*back)->Starts, history->Starts);
  EXPECT_EQ((*back)->ExpiresAt, history->ExpiresAt);
  EXPECT_EQ((*back)->records(1, 2), R"({"b":1e400})");

  // Starts that point outside the text would cut pages out of bounds.
  std::string bad = codec.encode(*history);
  // The text is 26 characters long, so 99 lies beyond it. The search relies on the codec writing
  // the array without spaces; if it were not found, replace would throw.
  bad.replace(bad.find("[0,15]"), 6, "[0,99]");
  EXPECT_FALSE(codec.decode(bad));

  // Product 14 has zero credits and no name; both the zero and the missing name must survive the
  // trip.
  lowbalance::BalanceSnapshot snap{{{{1, 50}, {14, 0}}, {{1, "Registry Lookup API"}}}, core::systemClock().now()};
  const auto sc = lowbalance::snapshotCodec();
  auto s = sc.decode(sc.encode(snap));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ((*s)->balances.credits, snap.balances.credits);
  EXPECT_EQ((*s)->balances.names, snap.balances.names);
  EXPECT_EQ((*s)->expiresAt, snap.expiresAt);
}

}  // namespace
}  // namespace velloran::store
