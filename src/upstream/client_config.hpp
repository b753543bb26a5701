// File: upstream/client_config.hpp
//
// ClientConfig: what start-up hands to NewClient to build the one upstream
// client of the process.
#pragma once

#include <string>

#include "core/context.hpp"

namespace velloran::upstream {

struct ClientConfig {
  std::string APIKey;              // the server-wide key; empty in hosted mode
  std::string BaseURL;             // --api-base-url as passed; empty means the default base URL
  core::Duration Timeout{};        // whole-exchange timeout of one upstream request
  std::string Channel;             // distribution channel tag for the User-Agent
  double UpstreamRatePerSec = 0;   // 0: no client-side upstream limit
  long long UpstreamBurst = 0;     // below 1 means the default burst
};

}  // namespace velloran::upstream
