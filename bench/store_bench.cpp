// bench_store: what sharing state through Redis adds per call, side by side
// with the in-memory stores, against a real redis-server on loopback: a
// cached subdomain batch read (from the local tier, and from Redis with its
// decoding), an Allow through the bucket script, and a single-use marker.
//
//   build/bench/bench_store [calls per case]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "oauth2/nonce.hpp"
#include "ratelimit/limiter.hpp"
#include "store/redis_stores.hpp"
#include "store/shared_cache.hpp"
#include "support/redis_server.hpp"
#include "tools/research/cache_codecs.hpp"

namespace {

using namespace velloran;
using namespace std::chrono_literals;
using tools::CachedSubdomainResult;

// nsPerCall(): the mean time of `call` over `n` calls.
double nsPerCall(int n, const std::function<void(int)>& call) {
  for (int i = 0; i < n / 10; ++i) call(i);  // warm: connections, scripts loaded
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) call(i);
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / n;
}

void row(const char* what, double memoryNs, double redisNs) {
  std::printf("%-36s %12.0f %12.0f %12.3f %10.1fx\n", what, memoryNs, redisNs, (redisNs - memoryNs) / 1e6,
              redisNs / memoryNs);
}

std::shared_ptr<const CachedSubdomainResult> batch() {
  auto b = std::make_shared<CachedSubdomainResult>();
  b->Domain = "example.com";
  for (int i = 0; i < 500; ++i) b->Results.push_back({"host" + std::to_string(i) + ".example.com", 1700000000, 1710000000});
  b->FetchedAt = core::systemClock().now();
  b->ExpiresAt = b->FetchedAt + 30min;
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  testing::RedisServer server;
  if (std::string err = server.start(); !err.empty()) {
    std::fprintf(stderr, "bench_store: %s\n", err.c_str());
    return 1;
  }
  auto shared = store::Shared::Connect({.endpoint = *redis::parseURL(server.url())});
  if (!shared->client().waitUpForTest(5s)) return 1;
  const core::Context ctx = core::Context::background();

  std::printf("%-36s %12s %12s %12s %11s\n", "per call", "memory ns", "redis ns", "added ms", "ratio");

  // A cached page: the memory cache; the shared cache with a fresh local
  // copy (no Redis call); the shared cache read from Redis (another
  // replica's entry: the round trip and the decoding of 500 rows).
  const std::string key = "subdomains:scope:example.com";
  auto memory = *cache::NewCostBoundedCache<CachedSubdomainResult>(16);
  memory->Set(key, batch(), 30min);
  store::SharedCache<CachedSubdomainResult> warm(shared, *cache::NewCostBoundedCache<CachedSubdomainResult>(16),
                                                 tools::research::subdomainCodec());
  warm.Set(key, batch(), 30min);
  store::SharedCache<CachedSubdomainResult> remote(shared, *cache::NewCostBoundedCache<CachedSubdomainResult>(0),
                                                   tools::research::subdomainCodec());
  const double memGet = nsPerCall(n * 10, [&](int) { (void)memory->Get(key); });
  row("cached page, local copy", memGet, nsPerCall(n * 10, [&](int) { (void)warm.Get(key); }));
  row("cached page, from redis (500 rows)", memGet, nsPerCall(n, [&](int) { (void)remote.Get(key); }));

  // Allow: one bucket per key, as the per-key limiter keeps them.
  auto limiter = std::make_shared<ratelimit::Limiter>(1e9, 1e9);
  store::RedisBuckets buckets(shared, "bench", 1e9, 1e9, limiter);
  row("allow (bucket script)", nsPerCall(n, [&](int i) { (void)limiter->Allow(std::to_string(i % 100)); }),
      nsPerCall(n, [&](int i) { (void)buckets.Allow(std::to_string(i % 100)); }));

  // A marker set, a new key each time (as each code is new).
  oauth2::NonceStore nonces;
  store::RedisMarkers markers(shared, "bench");
  row("marker set (SET NX PX)", nsPerCall(n, [&](int i) { (void)nonces.Mark("m" + std::to_string(i), 1min); }),
      nsPerCall(n, [&](int i) { (void)markers.Mark(ctx, "m" + std::to_string(i) + "r", 1min); }));
  std::printf("\naim: under 0.3 ms added per call on loopback; a fresh local copy adds no Redis call.\n");
  return 0;
}
