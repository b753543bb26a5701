// File: core/clock.hpp
//
// Clock: the source of wall-clock time for code whose behaviour depends on
// it (expiry, rate limits, cooldowns), so tests can hold time still.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

namespace velloran::core {

using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime now() const = 0;
};

// systemClock(): the real time.
const Clock& systemClock();

// formatRFC3339UTC(): the time in UTC, RFC 3339 with whole seconds (the
// fraction is dropped) and the suffix "Z": "2025-06-01T12:00:05Z".
std::string formatRFC3339UTC(WallTime t);

// FakeClock: time that moves only when told to; safe from any thread.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1'700'000'000)))
      : ns_(start.time_since_epoch().count()) {}
  WallTime now() const override { return WallTime(WallTime::duration(ns_.load())); }
  void advance(std::chrono::nanoseconds d) {
    ns_ += std::chrono::duration_cast<WallTime::duration>(d).count();
  }
  void set(WallTime t) { ns_ = t.time_since_epoch().count(); }

 private:
  std::atomic<WallTime::duration::rep> ns_;
};

}  // namespace velloran::core
