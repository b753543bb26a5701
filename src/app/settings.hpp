// File: app/settings.hpp
//
// Start-up: from flags and environment to the records the subsystems are
// built from. Every setting is read once, in a fixed order; the first
// malformed one stops start-up with its message.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/flags.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "http/server_options.hpp"
#include "redis/client.hpp"
#include "server/tools_config.hpp"
#include "upstream/client_config.hpp"

namespace velloran::app {

// Environment: the value of a variable, trimmed; empty when unset.
using Environment = std::function<std::string(std::string_view name)>;

// processEnvironment(): the real environment.
Environment processEnvironment();

struct Settings {
  std::string branding;
  bool http = false;
  bool hosted = false;
  upstream::ClientConfig client;
  server::ToolsConfig tools;     // Client is filled when the client is built
  http::ServerOptions serverOptions;
  std::string pageTokenKey;      // 32 bytes; never logged
  std::string legacyPageTokenKey;  // the previous release's (SHA-256 of the secret); empty: none
  // Redis shared with other replicas (VELLORANAPI_REDIS_URL); none: memory.
  std::optional<redis::Endpoint> redis;
  std::chrono::milliseconds redisTimeout{500};  // VELLORANAPI_REDIS_TIMEOUT
  core::LogOptions log;  // VELLORANAPI_LOG_LEVEL, VELLORANAPI_LOG_FORMAT
};

// resolveLogOptions(): the log level and format from VELLORANAPI_LOG_LEVEL
// and VELLORANAPI_LOG_FORMAT (any case; unset: info, text).
core::Result<core::LogOptions> resolveLogOptions(const Environment& env);

// resolveSettings(): the start-up steps from branding to the upstream burst,
// in order. Logs the hosted-mode key warning and the ephemeral page-token
// key notice through the process logger.
core::Result<Settings> resolveSettings(const Flags& flags, const Environment& env);

}  // namespace velloran::app
