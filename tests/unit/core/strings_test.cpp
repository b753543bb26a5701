#include "core/strings.hpp"

#include <gtest/gtest.h>

namespace velloran::core {
namespace {

TEST(Strings, FirstNonEmptyKeepsTheCandidateAsGiven) {
  EXPECT_EQ(FirstNonEmpty({"", "  ", " b ", "c"}), " b ");
  EXPECT_EQ(FirstNonEmpty({"", "\t"}), "");
}

}  // namespace
}  // namespace velloran::core
