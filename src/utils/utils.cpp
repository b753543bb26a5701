/*
 * Picks the first candidate that is not blank, copied so it outlives the caller's views.
 */
#include "utils/utils.hpp"

#include "core/strings.hpp"

namespace velloran::utils {

std::string FirstNonEmpty(std::initializer_list<std::string_view> candidates) {
  for (std::string_view c : candidates) {
    if (!core::isBlank(c)) return std::string(c);
  }
  return {};
}

}  // namespace velloran::utils
