// File: oauth2/refreshuse.hpp
//
// RefreshUseStore: the refresh tokens already used. A token may be used again
// only within a short grace after its first use (for clients that retry),
// and the store holds at most 100,000 tokens: when it is full of tokens that
// have not expired, further new refreshes are refused until some expire.
//
//   RefreshUseStore uses;
//   if (!uses.Use(refreshTokenKey(token), grace, claims.ExpiresAt)) ...;  // replayed
//
// Safe from any thread; each operation holds the lock throughout.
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

// refreshTokenKey(): a 64-hex-digit key naming the sealed envelope itself
// (SHA-256 of its decoded bytes; of the text when it is no envelope),
// whatever kind prefix or blanks surround it. The store never holds a
// usable token.
std::string refreshTokenKey(std::string_view token);

inline constexpr std::size_t kRefreshUseCapacity = 100000;

class RefreshUseStore final : public store::RefreshUses {
 public:
  explicit RefreshUseStore(const core::Clock& clock = core::systemClock(),
                           std::size_t maxEntries = kRefreshUseCapacity)
      : clock_(clock), maxEntries_(maxEntries) {}

  // RefreshUseStore::Use(): true for a first use (recorded with now as its
  // first use and `hardExpiry` as the token's end) and for a later use within
  // `grace` of the first; false after the grace, or when the store is full.
  bool Use(std::string_view key, core::Duration grace, core::WallTime hardExpiry);
  // store::RefreshUses: the same, never failing.
  core::Result<bool> Use(const core::Context&, std::string_view key, core::Duration grace,
                         core::WallTime hardExpiry) override {
    return Use(key, grace, hardExpiry);
  }

  void StartSweeper(const core::Context& ctx, core::Duration interval);

  // RefreshUseStore::sweep(): forgets the tokens whose own expiry has passed.
  void sweep();

  std::size_t size() const;

 private:
  struct refreshUseEntry {
    core::WallTime firstUsedAt;
    core::WallTime hardExpiresAt;
  };
  void sweepLocked(core::WallTime now);

  const core::Clock& clock_;
  const std::size_t maxEntries_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, refreshUseEntry> entries_;
  core::PeriodicTimer sweeper_;  // last: stopped before the map goes
};

inline constexpr std::size_t kRevokedFamilyCapacity = 100000;

// RevokedFamilyStore: the refresh-token families revoked on this instance
// (without Redis), each until its family's end. At most `maxEntries`: when
// full of families that have not ended, a new revocation replaces the one
// that ends soonest (it has the least protection left to give).
class RevokedFamilyStore final : public store::RevokedFamilies {
 public:
  explicit RevokedFamilyStore(const core::Clock& clock = core::systemClock(),
                              std::size_t maxEntries = kRevokedFamilyCapacity)
      : clock_(clock), maxEntries_(maxEntries) {}

  bool Revoked(std::string_view family) const;
  void Revoke(std::string_view family, core::WallTime familyEnd);
  // store::RevokedFamilies: the same, never failing.
  core::Result<bool> Revoked(const core::Context&, std::string_view family) override { return Revoked(family); }
  core::Error Revoke(const core::Context&, std::string_view family, core::WallTime familyEnd) override {
    Revoke(family, familyEnd);
    return {};
  }

  void StartSweeper(const core::Context& ctx, core::Duration interval);
  // RevokedFamilyStore::sweep(): forgets the families that have ended.
  void sweep();
  std::size_t size() const;

 private:
  const core::Clock& clock_;
  const std::size_t maxEntries_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, core::WallTime> ends_;
  core::PeriodicTimer sweeper_;  // last: stopped before the map goes
};

// refreshUseSweepInterval(): max(refresh TTL / 2, 1 second).
core::Duration refreshUseSweepInterval(core::Duration refreshTTL);

}  // namespace velloran::oauth2
