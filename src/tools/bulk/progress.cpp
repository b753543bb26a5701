#include "tools/bulk/progress.hpp"

namespace velloran::tools::bulk {

ProgressThrottle::ProgressThrottle(std::shared_ptr<mcp::ProgressReporter> reporter, core::Duration interval, Now now)
    : reporter_(std::move(reporter)),
      interval_(interval),
      now_(now ? std::move(now) : Now([] { return std::chrono::steady_clock::now(); })) {}

void ProgressThrottle::report(std::int64_t done, std::optional<std::int64_t> total, std::string_view message,
                              bool final) {
  if (!reporter_) return;
  const core::SteadyTime now = now_();
  {
    // Claim the slot under the lock, send outside it: the reporter keeps
    // the values increasing on its own.
    std::lock_guard lock(mu_);
    if (!final && last_ && now - *last_ < interval_) return;
    last_ = now;
  }
  std::optional<double> t;
  if (total) t = static_cast<double>(*total);
  reporter_->report(static_cast<double>(done), t, message);
}

}  // namespace velloran::tools::bulk
