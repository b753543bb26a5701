// File: tools/bulk/progress.hpp
//
// ProgressThrottle: the progress a bulk call reports while it runs, when the
// client asked for it (a progress token in the request). At most one report
// per interval goes out (about ten a second by default) and only growing
// values; the last report of a call (`final`) is not held back by the
// interval, so the client sees the count reach its end. Nothing at all is
// sent without a token, and nothing after the call's answer (the server
// closes the reporter first).
//
//   bulk::ProgressThrottle progress(req.progress);
//   progress.report(12, 200, "12 of 200 rows finished");
//   progress.report(200, 200, "200 of 200 rows finished", /*final=*/true);
//
// Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/context.hpp"
#include "mcp/sink.hpp"

namespace velloran::tools::bulk {

class ProgressThrottle {
 public:
  using Now = std::function<core::SteadyTime()>;
  static constexpr core::Duration kDefaultInterval = std::chrono::milliseconds(100);

  // `reporter` may be null (the client asked for no progress).
  explicit ProgressThrottle(std::shared_ptr<mcp::ProgressReporter> reporter,
                            core::Duration interval = kDefaultInterval, Now now = {});

  // ProgressThrottle::report(): sends `done` of `total` with `message`
  // unless a report went out less than one interval ago (a final one goes
  // out regardless) or `done` does not exceed what was sent.
  void report(std::int64_t done, std::optional<std::int64_t> total, std::string_view message, bool final = false);

 private:
  const std::shared_ptr<mcp::ProgressReporter> reporter_;
  const core::Duration interval_;
  const Now now_;
  std::mutex mu_;
  std::optional<core::SteadyTime> last_;  // when the last report went out
};

}  // namespace velloran::tools::bulk
