/*
 * Supplies the process-wide real clock and renders times as UTC text.
 */
#include "core/clock.hpp"

#include <ctime>

#include <fmt/format.h>

namespace velloran::core {

namespace {
class SystemClock final : public Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

const Clock& systemClock() {
  static const SystemClock clock;
  return clock;
}

std::string formatRFC3339UTC(WallTime t) {
  // Floor rounds down even before 1970: half a second before the epoch becomes 23:59:59, not
  // 00:00:00.
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // std::tm counts years from 1900 and months from 0.
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace velloran::core
