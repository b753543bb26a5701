#include "pagination/page_token_key.hpp"

#include <mutex>
#include <shared_mutex>

#include "core/crypto.hpp"
#include "core/no_destructor.hpp"

namespace velloran::pagination {

namespace {

constexpr std::size_t kKeySize = 32;

struct KeySlot {
  std::shared_mutex mu;
  std::optional<std::string> key;  // nullopt: unset
  std::string legacyKey;           // empty: none
  bool explicitKey = false;        // installed by SetTokenKey
  bool generationTried = false;    // the run-once guard of lazy generation
};

// A function-local static that is never destroyed: a worker may still sign a
// token while the process runs its static destructors.
KeySlot& slot() {
  static core::NoDestructor<KeySlot> s;
  return *s;
}

// autoInit(): without an explicit key, draws a random one, at most once until
// SetTokenKey re-arms the guard. A failing random source leaves the key unset.
void autoInit(KeySlot& s) {
  {
    std::shared_lock lock(s.mu);
    if (s.explicitKey || s.generationTried) return;
  }
  std::unique_lock lock(s.mu);
  if (s.explicitKey || s.generationTried) return;
  s.generationTried = true;
  if (auto random = core::randomBytes(kKeySize)) s.key = std::move(*random);
}

}  // namespace

void SetTokenKey(std::string key, std::string legacyKey) {
  KeySlot& s = slot();
  std::unique_lock lock(s.mu);
  s.key = std::move(key);
  s.legacyKey = std::move(legacyKey);
  s.explicitKey = true;
  s.generationTried = false;
}

std::optional<std::string> currentKey() {
  KeySlot& s = slot();
  autoInit(s);
  std::shared_lock lock(s.mu);
  return s.key;
}

std::optional<std::string> legacyKey() {
  KeySlot& s = slot();
  std::shared_lock lock(s.mu);
  if (s.legacyKey.empty()) return std::nullopt;
  return s.legacyKey;
}

void ResetTokenKeyForTest() {
  KeySlot& s = slot();
  std::unique_lock lock(s.mu);
  s.key.reset();
  s.legacyKey.clear();
  s.explicitKey = false;
  s.generationTried = false;
}

}  // namespace velloran::pagination
