// File: oauth2/nonce.hpp
//
// NonceStore: the authorization codes already exchanged, each remembered
// until it could no longer be used anyway, so a code opens tokens once.
//
//   NonceStore used;
//   if (!used.Mark(refreshTokenKey(code), cfg.AuthCodeTTL)) ...;  // replayed
//
// Safe from any thread; Mark holds the lock for the whole check-and-record,
// so of two parallel exchanges of one code at most one succeeds.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/periodic_timer.hpp"
#include "store/stores.hpp"

namespace velloran::oauth2 {

class NonceStore final : public store::Markers {
 public:
  // `clock` must outlive the store.
  explicit NonceStore(const core::Clock& clock = core::systemClock()) : clock_(clock) {}

  // NonceStore::Mark(): true on the first use of `key` (now recorded until
  // now + lifetime); false while an earlier use is still recorded.
  bool Mark(std::string_view key, core::Duration lifetime);
  // store::Markers: the same, never failing.
  core::Result<bool> Mark(const core::Context&, std::string_view key, core::Duration lifetime) override {
    return Mark(key, lifetime);
  }

  // NonceStore::StartSweeper(): sweep() every `interval` until `ctx` ends or
  // the store is destroyed.
  void StartSweeper(const core::Context& ctx, core::Duration interval);

  // NonceStore::sweep(): forgets the keys whose time has passed.
  void sweep();

  std::size_t size() const;

 private:
  const core::Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, core::WallTime> entries_;
  core::PeriodicTimer sweeper_;  // last: stopped before the map goes
};

}  // namespace velloran::oauth2
