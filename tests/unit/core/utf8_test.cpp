/*
 * Runs utf8Prefix over a table of texts and byte limits and checks that a cut falls between
 * characters, so the result may be shorter than the limit: four bytes of a letter plus a four-byte
 * character give just the letter.
 */
#include "core/utf8.hpp"

#include <gtest/gtest.h>

namespace velloran::core {
namespace {

TEST(Utf8Prefix, NeverEndsInHalfACharacter) {
  struct Case {
    std::string_view name, text;
    std::size_t max;
    std::string_view want;
  };
  const Case cases[] = {
      {"short enough", "abc", 3, "abc"},
      {"plain cut", "abcdef", 4, "abcd"},
      {"before a two-byte character", "abc\xC3\xA9", 4, "abc"},
      {"after a two-byte character", "abc\xC3\xA9z", 5, "abc\xC3\xA9"},
      {"inside a four-byte character", "a\xF0\x9F\x98\x80", 4, "a"},
      {"an invalid byte counts as one", "ab\xFF\xFF", 3, "ab\xFF"},
      {"nothing fits", "\xE2\x80\xA6", 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8Prefix(c.text, c.max), c.want);
  }
}

}  // namespace
}  // namespace velloran::core
