// File: store/shared.hpp
//
// Shared: the one Redis connection pool of a replica, as the stores use it,
// and what they report about it. Built at start-up when VELLORANAPI_REDIS_URL
// is set; without it no Shared exists and every store stays in memory.
//
//   auto shared = store::Shared::Connect({.endpoint = *endpoint, .timeout = 500ms});
//   auto r = shared->client().command(ctx, {"GET", key});
//   if (!r) shared->fellBack(r.error());  // logged once per outage
//
// A store whose Redis call fails falls back (caches, cooldowns, rate limits)
// or refuses (replay guards); fellBack() logs the fallback once per outage,
// and the line that Redis is back once when it returns.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "core/log.hpp"
#include "redis/client.hpp"

namespace velloran::store {

class Shared {
 public:
  struct Options {
    redis::Endpoint endpoint;
    std::chrono::milliseconds timeout{500};
    std::size_t poolSize = 8;
    std::string tlsCAFile;           // more trusted CAs for rediss:// (redis::Client::Options)
    core::Logger* logger = nullptr;  // default: the process logger
  };

  // Shared::Connect(): starts the client (it connects in the background,
  // never blocking) and logs where it points.
  static std::shared_ptr<Shared> Connect(Options options);
  ~Shared();
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  redis::Client& client() const { return *client_; }
  bool up() const;

  // Shared::fellBack(): a store's Redis call failed with `err` and it used
  // memory (or refused). The first unreachable-server failure of an outage
  // is logged; any other failure (an error reply) is logged once.
  void fellBack(const core::Error& err);

  // Shared::health(): "redis: up" or "redis: down".
  std::string health() const;

  void close();  // idempotent; later commands fail with redis::errUnavailable()

  struct Monitor;  // what the client's state callback may still touch

 private:
  Shared() = default;
  std::shared_ptr<Monitor> monitor_;
  std::shared_ptr<redis::Client> client_;
};

using SharedPtr = std::shared_ptr<Shared>;

// healthText(): "memory" without a Shared, else its health().
std::string healthText(const Shared* shared);

// isUnavailable(): whether `err` says Redis could not be reached.
bool isUnavailable(const core::Error& err);

}  // namespace velloran::store
