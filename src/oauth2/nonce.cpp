/*
 * Keeps a mutex-guarded map from key to expiry time; Mark records keys and the sweeper drops
 * expired ones so the map does not keep growing.
 */
#include "oauth2/nonce.hpp"

namespace velloran::oauth2 {

bool NonceStore::Mark(std::string_view key, core::Duration lifetime) {
  std::lock_guard lock(mu_);
  const core::WallTime now = clock_.now();
  auto it = entries_.find(std::string(key));
  // A refused call leaves the first expiry unchanged; at exactly that time the key can be marked
  // again.
  if (it != entries_.end() && now < it->second) return false;
  entries_[std::string(key)] = now + std::chrono::duration_cast<core::WallTime::duration>(lifetime);
  return true;
}

void NonceStore::StartSweeper(const core::Context& ctx, core::Duration interval) {
  sweeper_.start(ctx, interval, [this] { sweep(); });
}

void NonceStore::sweep() {
  std::lock_guard lock(mu_);
  const core::WallTime now = clock_.now();
  std::erase_if(entries_, [now](const auto& kv) { return kv.second < now; });
}

std::size_t NonceStore::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace velloran::oauth2
