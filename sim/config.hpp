// File: sim/config.hpp
//
// Config: the stand-in's settings, read once from the command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velloran::sim {

// Every key that starts with this prefix is accepted.
inline constexpr std::string_view kKeyPrefix = "sim-";

struct Config {
  std::string bind = "127.0.0.1";
  std::uint16_t port = 0;
  int threads = 2;
  std::vector<std::string> keys;          // accepted besides the prefix
  std::size_t journalLimit = 10000;       // 0: record nothing
  int jobMsPerItem = 20;                  // bulk job pace when no duration is asked for
  std::size_t maxBodyBytes = 64u << 20;   // request bodies
  bool verbose = false;                   // one log line per request
};

}  // namespace velloran::sim
