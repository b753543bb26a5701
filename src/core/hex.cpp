/*
 * Turns bytes into hex text, high digit first.
 */
#include "core/hex.hpp"

namespace velloran::core {

std::string hexEncode(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (const char ch : data) {
    // Without this, a negative char such as 0xAB could give a negative index.
    const auto c = static_cast<unsigned char>(ch);
    out.push_back(kHexLower[c >> 4]);
    out.push_back(kHexLower[c & 0xF]);
  }
  return out;
}

}  // namespace velloran::core
