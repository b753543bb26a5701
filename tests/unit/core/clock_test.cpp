/*
 * Checks that wall times are printed as RFC 3339 text in UTC with whole seconds.
 */
#include "core/clock.hpp"

#include <gtest/gtest.h>

namespace velloran::core {
namespace {

TEST(FormatRFC3339UTC, WholeSecondsInUTC) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    WallTime t;
    std::string_view want;
  };
  // The last case lands on 29 February 2000, a leap day because 2000 is divisible by 400.
  const Case cases[] = {
      {WallTime(seconds(0)), "1970-01-01T00:00:00Z"},
      {WallTime(seconds(1'700'000'000)), "2023-11-14T22:13:20Z"},
      {WallTime(seconds(1'700'000'000) + milliseconds(999)), "2023-11-14T22:13:20Z"},  // the fraction is dropped
      {WallTime(seconds(951'782'400)), "2000-02-29T00:00:00Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatRFC3339UTC(c.t), c.want);
}

}  // namespace
}  // namespace velloran::core
