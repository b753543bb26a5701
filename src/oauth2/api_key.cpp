/*
 * Walks the text one UTF-8 character at a time and stops at the first refused one; an undecodable
 * byte is skipped alone, so the scan moves on.
 */
#include "oauth2/api_key.hpp"

#include "core/strings.hpp"
#include "core/utf8.hpp"

namespace velloran::oauth2 {

bool containsWhitespaceOrControl(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const core::Utf8Rune r = core::decodeUtf8(text, i);
    if (r.size == 0) {  // U+FFFD: neither
      ++i;
      continue;
    }
    if (r.cp <= 0x1F || (r.cp >= 0x7F && r.cp <= 0x9F) || core::isUnicodeSpace(r.cp)) return true;
    i += r.size;
  }
  return false;
}

}  // namespace velloran::oauth2
