// File: app/settings.hpp
//
// Start-up: from flags and environment to the records the subsystems are
// built from. Every setting is read here, once, on the main thread before
// any worker starts, in a fixed order, and checked with one set of parsers;
// the first malformed one stops start-up with its message (the few that
// never did keep their default, with a warning or silently). The subsystems
// get typed options and never read the environment.
//
//   auto settings = app::resolveSettings(flags, app::processEnvironment());
//   if (!settings) return fail(settings.error());
//   launch(*settings);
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
#include "lowbalance/config.hpp"
#include "oauth2/server.hpp"
#include "redis/client.hpp"
#include "registry/tools_config.hpp"
#include "upstream/client.hpp"
#include "upstream/client_config.hpp"

namespace velloran::app {

// Environment: the value of a variable as set (untrimmed); none when unset.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// processEnvironment(): the real environment.
Environment processEnvironment();

struct Settings {
  std::string branding;
  bool http = false;
  bool hosted = false;
  upstream::ClientConfig client;
  upstream::ClientOptions clientOptions;  // VELLORANAPI_API_DOMAIN, VELLORANAPI_HTTP_DEBUG
  registry::ToolsConfig tools;     // Client is filled when the client is built
  http::ServerOptions serverOptions;
  std::string pageTokenKey;      // 32 bytes; never logged
  std::string legacyPageTokenKey;  // the previous release's (SHA-256 of the secret); empty: none
  // Redis shared with other replicas (VELLORANAPI_REDIS_URL); none: memory.
  std::optional<redis::Endpoint> redis;
  std::chrono::milliseconds redisTimeout{500};  // VELLORANAPI_REDIS_TIMEOUT
  std::string redisTLSCAFile;                   // VELLORANAPI_REDIS_TLS_CA_FILE, as set
  core::LogOptions log;  // VELLORANAPI_LOG_LEVEL, VELLORANAPI_LOG_FORMAT
};

// resolveLogOptions(): the log level and format from VELLORANAPI_LOG_LEVEL
// and VELLORANAPI_LOG_FORMAT (any case; unset: info, text).
core::Result<core::LogOptions> resolveLogOptions(const Environment& env);

// resolveSettings(): the start-up steps from branding to the upstream burst,
// then the settings of the subsystems below, in order; those of HTTP mode
// only with --http. Logs the hosted-mode key warning, the ephemeral
// page-token key notice and the warnings of HTTP mode through the process
// logger.
core::Result<Settings> resolveSettings(const Flags& flags, const Environment& env);

// resolveHTTPSettings(): the settings of HTTP mode into `opts`, whose Hosted
// and OAuth2 are already set: the per-key limit is read in hosted mode only,
// and the OAuth2 facade's settings when it is enabled. A malformed body
// limit or per-key limit logs a warning and keeps its default; a malformed
// address range or bind address is an error.
core::Error resolveHTTPSettings(const Environment& env, http::ServerOptions& opts);

// resolveOAuth2Settings(): the facade's VELLORANAPI_OAUTH2_* settings beside
// its Config. Durations and limits that do not parse (or limits below 1)
// keep their defaults; malformed address ranges are an error that names
// VELLORANAPI_OAUTH2_AI_PLATFORM_CIDRS.
core::Result<oauth2::Settings> resolveOAuth2Settings(const Environment& env);

// resolveLowBalanceConfig(): the VELLORANAPI_LOW_BALANCE_* settings, read as
// they are set (not trimmed); a value that does not parse keeps its default.
lowbalance::Config resolveLowBalanceConfig(const Environment& env);

// resolveClientOptions(): VELLORANAPI_API_DOMAIN and VELLORANAPI_HTTP_DEBUG,
// trimmed.
upstream::ClientOptions resolveClientOptions(const Environment& env);

}  // namespace velloran::app
