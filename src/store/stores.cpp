#include "store/stores.hpp"

#include <cmath>

namespace velloran::store {

namespace {
constexpr std::string_view kPrefix = "velloranapi:";
}  // namespace

std::string key(std::string_view kind, std::string_view rest) {
  std::string k;
  k.reserve(kPrefix.size() + kind.size() + 1 + rest.size());
  k.append(kPrefix).append(kind).push_back(':');
  k.append(rest);
  return k;
}

core::Duration waitForToken(double tokens, double ratePerSec) {
  // A tiny rate (1e-12 per second) makes the wait longer than a duration can
  // hold; it is clamped to the longest one instead of overflowing.
  const double waitNs = std::ceil((1 - tokens) / ratePerSec * 1e9);
  constexpr core::Duration kLongest = core::Duration::max();
  if (!(waitNs < static_cast<double>(kLongest.count()))) return kLongest;
  return core::Duration(static_cast<core::Duration::rep>(waitNs));
}

}  // namespace velloran::store
