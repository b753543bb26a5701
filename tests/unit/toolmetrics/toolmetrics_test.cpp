/*
 * Checks that the recorders add up calls by their labels, and that updates from several threads
 * lose no count.
 */
#include "toolmetrics/toolmetrics.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace velloran::toolmetrics {
namespace {

TEST(Recorder, CountsOutcomesAndCauses) {
  Recorder r;
  r.Record("whois", false);
  r.Record("whois", false);
  // Also counts as an "error" outcome, so whois/error is 1 below without a Record call for it.
  r.RecordError("whois", "rate_limited");
  r.Record("", true);  // ignored
  // A map, so the comparison doesn't depend on the snapshot's order.
  std::map<std::string, std::uint64_t> byOutcome;
  for (const auto& s : r.Snapshot()) byOutcome[s.Tool + "/" + s.Outcome] = s.Count;
  EXPECT_EQ(byOutcome, (std::map<std::string, std::uint64_t>{{"whois/error", 1}, {"whois/success", 2}}));
  const auto errs = r.ErrorSnapshot();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Cause, "rate_limited");
  EXPECT_EQ(errs[0].Count, 1u);
}

TEST(Recorder, ConcurrentUpdates) {
  FamilyRecorder f;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&f] {
      for (int i = 0; i < 1000; ++i) f.Record("cursor");
    });
  }
  // All threads must be done before the total, 4 times 1000, is read.
  for (auto& t : threads) t.join();
  ASSERT_EQ(f.Snapshot().size(), 1u);
  EXPECT_EQ(f.Snapshot()[0].Count, 4000u);
}

}  // namespace
}  // namespace velloran::toolmetrics
