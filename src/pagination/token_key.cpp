/*
 * Holds one process-wide byte string behind a reader-writer lock: the setter replaces it under the
 * exclusive lock, and the getter returns a copy under the shared one.
 */
#include "pagination/token_key.hpp"

#include <mutex>
#include <shared_mutex>

namespace velloran::pagination {

namespace {
struct KeySlot {
  std::shared_mutex mu;
  std::string key;
};
KeySlot& slot() {
  static KeySlot s;
  return s;
}
}  // namespace

void SetTokenKey(std::string key) {
  auto& s = slot();
  std::unique_lock lock(s.mu);
  s.key = std::move(key);
}

std::string TokenKey() {
  auto& s = slot();
  std::shared_lock lock(s.mu);
  return s.key;
}

}  // namespace velloran::pagination
