// File: store/shared_cache.hpp
//
// SharedCache: a result cache shared by replicas through Redis, with this
// replica's in-memory cache in front. A fresh local entry costs no Redis
// call; a local miss reads Redis and keeps what it finds locally for the
// entry's remaining life; a write goes to both. Values travel as compact
// JSON (the type's Codec) under "velloranapi:cache:<key>", the entry's
// lifetime as the key's TTL; cache keys carry the SHA-256 scope of the API
// key, never the key.
//
//   auto lists = std::make_shared<store::SharedCache<List>>(shared, local, listCodec());
//   lists->Set(key, list, 30min);  // here and in Redis
//   lists->Get(key);               // here, else Redis (then here too)
//
// While Redis cannot be reached the cache is the local one alone (logged
// once per outage by Shared). A value that does not decode is a miss,
// logged once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cache/bounded.hpp"
#include "core/context.hpp"
#include "store/shared.hpp"
#include "store/stores.hpp"

namespace velloran::store {

// Codec: a cached type as compact JSON, and back.
template <class T>
struct Codec {
  std::function<std::string(const T&)> encode;
  std::function<core::Result<std::shared_ptr<const T>>(std::string_view)> decode;
  std::function<core::WallTime(const T&)> expiresAt;  // when the value stops being served
};

template <class T>
class SharedCache final : public cache::Cache<T> {
 public:
  using Value = typename cache::Cache<T>::Value;

  SharedCache(SharedPtr shared, std::shared_ptr<cache::Cache<T>> local, Codec<T> codec,
              const core::Clock& clock = core::systemClock())
      : shared_(std::move(shared)), local_(std::move(local)), codec_(std::move(codec)), clock_(clock) {}

  void Clear() override { local_->Clear(); }  // this replica's copies; the shared entries expire
  void Close() override {
    closed_ = true;
    local_->Close();
  }
  void Delete(std::string_view key) override {
    local_->Delete(key);
    if (auto r = shared_->client().command(core::Context::background(), {"DEL", store::key("cache", key)}); !r) {
      shared_->fellBack(r.error());
    }
  }

  Value Get(std::string_view key) override {
    if (closed_) return nullptr;
    if (Value hit = local_->Get(key)) return hit;
    auto r = shared_->client().command(core::Context::background(), {"GET", store::key("cache", key)});
    if (!r) {
      shared_->fellBack(r.error());
      return nullptr;
    }
    if (r->kind != redis::Reply::Kind::String) return nullptr;
    auto decoded = codec_.decode(r->text);
    if (!decoded) {
      if (!decodeFailureLogged_.exchange(true)) {
        core::processLogger().print(core::LogLevel::warn, "shared store: a cached " + std::string(kindOf(key)) +
                                    " entry could not be read and is fetched again: " + decoded.error().text());
      }
      return nullptr;
    }
    const core::Duration left = codec_.expiresAt(**decoded) - clock_.now();
    if (left <= core::Duration::zero()) return nullptr;
    local_->Set(key, *decoded, left);
    return std::move(*decoded);
  }

  bool Set(std::string_view key, Value value, cache::Duration ttl) override {
    if (closed_ || !value || ttl < cache::Duration::zero()) return false;
    const bool kept = local_->Set(key, value, ttl);
    const std::string text = codec_.encode(*value);
    const long long ms = std::chrono::ceil<std::chrono::milliseconds>(ttl).count();
    const std::string k = store::key("cache", key);
    auto r = ms > 0 ? shared_->client().command(core::Context::background(), {"SET", k, text, "PX", std::to_string(ms)})
                    : shared_->client().command(core::Context::background(), {"SET", k, text});
    if (!r) {
      shared_->fellBack(r.error());
      return kept;
    }
    return true;
  }

  cache::Cache<T>& localForTest() { return *local_; }

 private:
  // kindOf(): the cache key's first part ("whois_history", "subdomains", ...).
  static std::string_view kindOf(std::string_view key) { return key.substr(0, key.find(':')); }

  SharedPtr shared_;
  std::shared_ptr<cache::Cache<T>> local_;
  Codec<T> codec_;
  const core::Clock& clock_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> decodeFailureLogged_{false};
};

}  // namespace velloran::store
