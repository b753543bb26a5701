// File: lowbalance/config.hpp
//
// Config: the settings of the low-balance notices, read once at start-up
// from the VELLORANAPI_LOW_BALANCE_* variables (app/settings.cpp) and handed
// to the engine when it is created.
//
//   lowbalance::Config cfg;
//   cfg.enabled = true;          // VELLORANAPI_LOW_BALANCE_NOTICE=true
//   cfg.thresholds = {{14, 500}};  // VELLORANAPI_LOW_BALANCE_THRESHOLDS={"14":500}
#pragma once

#include <chrono>
#include <cstdint>
#include <map>

namespace velloran::lowbalance {

struct Config {
  bool enabled = false;
  std::int64_t threshold = 100;                    // default threshold
  std::map<std::int64_t, std::int64_t> thresholds;  // product ID -> its own threshold
  std::chrono::nanoseconds ttl = std::chrono::minutes(5);
  std::chrono::nanoseconds cooldown = std::chrono::hours(1);
};

}  // namespace velloran::lowbalance
