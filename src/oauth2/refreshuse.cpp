/*
 * Keeps two in-memory records behind a mutex each: refresh tokens already used, and token families
 * revoked. Entries carry an end time, and one that has passed it counts as absent even before a
 * sweep removes it. The two differ when full: the use store refuses new tokens, while the family
 * store evicts.
 */
#include "oauth2/refreshuse.hpp"

#include <algorithm>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "oauth2/crypto.hpp"

namespace velloran::oauth2 {

std::string refreshTokenKey(std::string_view token) {
  const std::string_view rest = stripKindPrefix(token);
  if (rest.starts_with(kEnvelopeVersion)) {
    // A token that has the envelope prefix but does not decode falls through and is hashed as
    // text, so it still gets a stable key.
    if (auto raw = core::base64Decode(rest.substr(kEnvelopeVersion.size()), core::Base64::RawUrl)) {
      return core::sha256Hex(*raw);
    }
  }
  return core::sha256Hex(rest);
}

bool RefreshUseStore::Use(std::string_view key, core::Duration grace, core::WallTime hardExpiry) {
  std::lock_guard lock(mu_);
  const core::WallTime now = clock_.now();
  if (auto it = entries_.find(std::string(key)); it != entries_.end() && !(it->second.hardExpiresAt < now)) {
    // firstUsedAt is not moved by a retry, so retries cannot stretch the grace: with 60 s, uses at
    // 30 s and 60 s pass and one at 61 s fails.
    return now - it->second.firstUsedAt <= grace;
  }
  if (entries_.size() >= maxEntries_) {
    sweepLocked(now);
    // Refusing is deliberate: evicting a live entry would let its token pass as a first use again.
    if (entries_.size() >= maxEntries_) return false;
  }
  entries_[std::string(key)] = refreshUseEntry{now, hardExpiry};
  return true;
}

void RefreshUseStore::StartSweeper(const core::Context& ctx, core::Duration interval) {
  sweeper_.start(ctx, interval, [this] { sweep(); });
}

void RefreshUseStore::sweep() {
  std::lock_guard lock(mu_);
  sweepLocked(clock_.now());
}

void RefreshUseStore::sweepLocked(core::WallTime now) {
  std::erase_if(entries_, [now](const auto& kv) { return kv.second.hardExpiresAt < now; });
}

std::size_t RefreshUseStore::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

bool RevokedFamilyStore::Revoked(std::string_view family) const {
  std::lock_guard lock(mu_);
  const auto it = ends_.find(std::string(family));
  return it != ends_.end() && !(it->second < clock_.now());
}

void RevokedFamilyStore::Revoke(std::string_view family, core::WallTime familyEnd) {
  std::lock_guard lock(mu_);
  const core::WallTime now = clock_.now();
  if (familyEnd < now) return;  // ended: none of its tokens opens
  if (auto it = ends_.find(std::string(family)); it != ends_.end()) {
    // A repeated revocation can lengthen the entry but never shorten it.
    it->second = std::max(it->second, familyEnd);
    return;
  }
  if (ends_.size() >= maxEntries_) {
    std::erase_if(ends_, [now](const auto& kv) { return kv.second < now; });
    // With a capacity of 0 the map can be empty here, and erasing the end iterator would be
    // undefined.
    if (!ends_.empty() && ends_.size() >= maxEntries_) {
      ends_.erase(std::min_element(ends_.begin(), ends_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
  }
  ends_.emplace(std::string(family), familyEnd);
}

void RevokedFamilyStore::StartSweeper(const core::Context& ctx, core::Duration interval) {
  sweeper_.start(ctx, interval, [this] { sweep(); });
}

void RevokedFamilyStore::sweep() {
  std::lock_guard lock(mu_);
  const core::WallTime now = clock_.now();
  std::erase_if(ends_, [now](const auto& kv) { return kv.second < now; });
}

std::size_t RevokedFamilyStore::size() const {
  std::lock_guard lock(mu_);
  return ends_.size();
}

core::Duration refreshUseSweepInterval(core::Duration refreshTTL) {
  // The floor keeps a tiny lifetime from giving a near-zero interval: 1 s would give 500 ms,
  // raised to 1 s.
  return std::max<core::Duration>(refreshTTL / 2, std::chrono::seconds(1));
}

}  // namespace velloran::oauth2
