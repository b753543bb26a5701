/*
 * Resolves flags and environment variables into one Settings record, which launch() then reads.
 * resolveSettings() drives the rest: it settles the branding first, because the branded variable
 * names are built from it, then fills the record step by step and returns at the first error. The
 * helpers at the end each build their own Reader on the same Environment and fill one part of the
 * record. The HTTP helper also reads fields that resolveSettings() has already put into the server
 * options, so it has to run after them.
 */
#include "app/settings.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "app/setting_reader.hpp"
#include "args/validation.hpp"
#include "core/crypto.hpp"
#include "core/defaults.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "core/text_format.hpp"
#include "http/run.hpp"
#include "oauth2/config.hpp"
#include "pagination/page_token_key.hpp"

namespace velloran::app {

Environment processEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // A string_view need not end in a null byte, which getenv requires, hence the temporary
    // string. The result is copied because getenv's pointer refers to the process environment,
    // which a later change could invalidate.
    const char* v = std::getenv(std::string(name).c_str());
    // Only an unset variable gives none. One that is set but empty gives an empty string, a
    // difference that Reader::raw() passes on and Reader::text() does not.
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

namespace {

// Reads a setting under the fixed prefix, then under the branded one.
struct Lookup {
  // Held by reference, so a Lookup must not outlive the Reader it was made with.
  const Reader& read;
  std::string brand;  // upper-cased branding

  std::string fixed(std::string_view suffix) const { return read.text("VELLORANAPI_" + std::string(suffix)); }
  std::string branded(std::string_view suffix) const { return read.text(brand + "_" + std::string(suffix)); }
  // With the brand "ACME", either("TOKEN") tries VELLORANAPI_TOKEN and then ACME_TOKEN. Values
  // arrive trimmed, so a fixed variable holding only spaces counts as empty and lets the branded
  // one through.
  std::string either(std::string_view suffix) const {
    return core::FirstNonEmpty({fixed(suffix), branded(suffix)});
  }
};

}  // namespace

core::Result<core::LogOptions> resolveLogOptions(const Environment& env) {
  const Reader read(env);
  core::LogOptions o;
  if (const std::string v = read.text("VELLORANAPI_LOG_LEVEL"); !v.empty()) {
    // Only the copy being parsed is lowered, so "DEBUG" is read as "debug" while the error still
    // quotes the text as it was set.
    const auto level = core::parseLogLevel(core::toLowerAscii(v));
    if (!level) return invalidValue("VELLORANAPI_LOG_LEVEL", v, "debug/info/warn/error");
    o.level = *level;
  }
  if (const std::string v = read.text("VELLORANAPI_LOG_FORMAT"); !v.empty()) {
    const auto format = core::parseLogFormat(core::toLowerAscii(v));
    if (!format) return invalidValue("VELLORANAPI_LOG_FORMAT", v, "text/json");
    o.format = *format;
  }
  return o;
}

core::Result<Settings> resolveSettings(const Flags& flags, const Environment& env) {
  const Reader read(env);
  Settings s;

  // 1. Branding.
  s.branding = core::FirstNonEmpty(
      {flags.branding, read.text("VELLORANAPI_BRANDING"), read.text("CUSTOM_BRANDING"), defaults::kBranding});
  // Needs the final branding, so it comes after step 1 and before the first either() call.
  const Lookup look{read, core::toUpperAscii(s.branding)};

  // 2, 3. The API key, looked at before anything else can fail.
  std::string key = look.either("TOKEN");
  // In hosted mode a configured key is reported and dropped, so the client's APIKey ends up empty.
  // Otherwise a key is required, and that includes HTTP mode without --hosted.
  if (flags.hosted) {
    if (!key.empty()) {
      core::logLine(core::LogLevel::warn,
          "Warning: API token provided but will be ignored in hosted mode - tokens will be fetched "
          "from request headers");
    }
    key.clear();
  } else if (key.empty()) {
    return core::Error::New("API key token environment variable is required but was not set");
  }

  // 4. Modes.
  if (flags.hosted && !flags.http) {
    return core::Error::New("hosted mode requires HTTP server mode to be enabled (--http flag)");
  }
  // The check above has already ruled out hosted without HTTP, so what this one still catches is
  // oauth2 without --hosted.
  if (flags.oauth2 && !(flags.http && flags.hosted)) {
    return core::Error::New("oauth2 mode requires both --http and --hosted flags");
  }
  s.http = flags.http;
  s.hosted = flags.hosted;

  // The log's level and format (applied by the caller before this runs, so
  // that the lines above already follow them).
  auto log = resolveLogOptions(env);
  // Parsed again here to store the options in the record; a malformed level or format is therefore
  // an error of this function too, whatever the caller did with its own result.
  if (!log) return log.error();
  s.log = *log;

  // 5. Disabled tools.
  const std::string disabled = core::FirstNonEmpty(
      {flags.disabledTools, look.either("DISABLED_TOOLS")});
  s.tools.DisabledTools = args::CommaSeparatedStringToSlice(disabled);

  // 6. Cache size: a set variable replaces the flag.
  s.tools.CacheSizeMB = flags.cacheSizeMB;
  if (const std::string v = look.either("CACHE_SIZE_MB"); !v.empty()) {
    const auto n = core::parseInteger<long long>(v, {.plus = true, .prefix = true});
    if (!n) return invalid("cache size", v);
    s.tools.CacheSizeMB = *n;
  }

  // 7. Timeout: the variables only when the flag was not given.
  s.client.Timeout = flags.timeout;
  // Asks whether the flag was given rather than comparing values, so a flag that repeats its own
  // default still beats the variable. A malformed variable goes unnoticed when the flag is given,
  // since it is not read at all.
  if (!flags.changed("timeout")) {
    if (const std::string v = look.either("TIMEOUT"); !v.empty()) {
      auto d = duration(v, "timeout duration");
      if (!d) return d.error();
      s.client.Timeout = *d;
    }
  }

  // 8. Deferred loading.
  s.tools.DeferLoading = flags.deferLoading;
  // The variable can switch deferred loading on but not off: with the flag set it is not
  // consulted. An unset variable reads as empty text, which parseSwitch() takes as off.
  if (!flags.deferLoading) {
    s.tools.DeferLoading = parseSwitch(look.either("DEFER_LOADING"));
  }

  // 9. Hero tools.
  std::string heroes = flags.heroTools;
  const std::string heroVar = look.either("HERO_TOOLS");
  if (!flags.changed("hero-tools") && !heroVar.empty()) heroes = heroVar;
  // The word "__none__" leaves the list empty, while HeroToolsSet below still records that a
  // choice was made. That keeps an explicit empty choice distinct from no choice.
  if (heroes != "__none__") s.tools.HeroTools = parseList(heroes);
  s.tools.HeroToolsSet = flags.changed("hero-tools") || !heroVar.empty();

  // 10. OAuth2, read and validated in every mode.
  oauth2::Config& oa = s.serverOptions.OAuth2;
  // A reference into the record being built, so the assignments below land in the server options
  // directly. resolveHTTPSettings() later reads Enabled from there.
  oa.Enabled = flags.oauth2;
  oa.Issuer = core::FirstNonEmpty({flags.oauth2Issuer, read.text("VELLORANAPI_OAUTH2_ISSUER")});
  // The flag's key is trimmed like the variable's, so that replicas given the
  // same key the two ways open each other's tokens.
  const std::string encryptionKey = core::FirstNonEmpty(
      {std::string(core::trimSpace(flags.oauth2EncryptionKey)), read.text("VELLORANAPI_OAUTH2_ENCRYPTION_KEY")});
  oa.EncryptionKey = encryptionKey;
  // The three lifetimes start from their flags, given or default; the table further down replaces
  // those whose flag was not given and whose variable is set.
  oa.AccessTokenTTL = flags.oauth2AccessTTL;
  oa.RefreshTokenTTL = flags.oauth2RefreshTTL;
  oa.AuthCodeTTL = flags.oauth2CodeTTL;
  oa.OpenClients = flags.oauth2OpenClients;
  if (!flags.changed("oauth2-open-clients")) {
    if (const std::string v = read.text("VELLORANAPI_OAUTH2_OPEN_CLIENTS"); !v.empty()) {
      // Stricter than parseSwitch(): a misspelt value such as "ture" stops start-up here instead
      // of silently meaning off.
      const auto open = parseOnOff(v);
      if (!open) return invalidValue("VELLORANAPI_OAUTH2_OPEN_CLIENTS", v, "true/false");
      oa.OpenClients = *open;
    }
  }
  auto clients = oauth2::ParseClientsJSON(
      core::FirstNonEmpty({flags.oauth2ClientsJSON, read.text("VELLORANAPI_OAUTH2_CLIENTS")}));
  if (!clients) return core::Wrap("parse oauth2 clients", clients.error());
  oa.Clients = std::move(*clients);
  // One row per lifetime: the flag that wins when given, the variable, the wording for errors, and
  // the Config member to write. A new lifetime needs only a new row. Rows run in order, so a
  // malformed access lifetime is reported before the refresh one is looked at.
  const struct {
    const char* flag;
    const char* variable;
    const char* what;
    core::Duration oauth2::Config::*field;
  } ttls[] = {
      {"oauth2-access-ttl", "VELLORANAPI_OAUTH2_ACCESS_TTL", "oauth2 access ttl", &oauth2::Config::AccessTokenTTL},
      {"oauth2-refresh-ttl", "VELLORANAPI_OAUTH2_REFRESH_TTL", "oauth2 refresh ttl", &oauth2::Config::RefreshTokenTTL},
      {"oauth2-code-ttl", "VELLORANAPI_OAUTH2_CODE_TTL", "oauth2 code ttl", &oauth2::Config::AuthCodeTTL},
  };
  for (const auto& t : ttls) {
    if (flags.changed(t.flag)) continue;
    if (const std::string v = read.text(t.variable); !v.empty()) {
      auto d = duration(v, t.what);
      if (!d) return d.error();
      oa.*(t.field) = *d;
    }
  }
  // Has to follow the table above, so that it checks the lifetimes that will be used and not the
  // flag values they replaced.
  if (auto err = oa.Validate()) return core::Wrap("validate oauth2 config", err);

  // 11. The page-token key: derived from the encryption key setting (HKDF
  // with its own label, apart from the OAuth2 sealing key), so tokens
  // survive restarts and work across replicas; random otherwise. The
  // previous release signed with the SHA-256 of the setting: its tokens
  // still verify until the next release.
  if (!encryptionKey.empty()) {
    // This key belongs to the block and hides the API key string of the same name, which is still
    // needed at the end of the function.
    auto key = core::hkdfSha256(encryptionKey, pagination::kPageTokenLabel);
    if (!key) return core::Wrap("derive pagination token key", key.error());
    s.pageTokenKey = std::move(*key);
    s.legacyPageTokenKey = core::sha256(encryptionKey);
  } else {
    // On this path legacyPageTokenKey stays empty, which the record defines as having no earlier
    // key.
    auto random = core::randomBytes(32);
    if (!random) return core::Wrap("generate pagination token key", random.error());
    s.pageTokenKey = std::move(*random);
    core::logLine(
        "Notice: generated an ephemeral page-token key; page tokens will not survive a restart. "
        "Set VELLORANAPI_OAUTH2_ENCRYPTION_KEY to keep them valid across restarts and replicas.");
  }

  // 12. Channel.
  s.client.Channel = core::FirstNonEmpty(
      {flags.channel, look.either("CHANNEL"), defaults::kChannel});

  // 13. Upstream rate.
  if (const std::string v = look.either("UPSTREAM_RATE_PER_SEC"); !v.empty()) {
    const auto rate = parseFloat(v);
    if (!rate) return invalid("upstream rate per second", v);
    // parseFloat() accepts inf and nan, so they are turned away here. NaN would also slip past the
    // next check, because comparing it with 0 is false. Zero passes both.
    if (!std::isfinite(*rate)) return invalid("upstream rate per second", v, "must be a finite number");
    if (*rate < 0) return invalid("upstream rate per second", v, "must not be negative");
    s.client.UpstreamRatePerSec = *rate;
  }

  // 14. Upstream burst.
  if (const std::string v = look.either("UPSTREAM_BURST"); !v.empty()) {
    const auto burst = core::parseInteger<long long>(v, {.plus = true});
    if (!burst) return invalid("upstream burst", v);
    if (*burst < 0) return invalid("upstream burst", v, "must not be negative");
    s.client.UpstreamBurst = *burst;
  }

  // The largest tool result the server sends.
  s.tools.MaxResultBytes = defaults::kMaxResultBytes;
  if (const std::string v = read.text("VELLORANAPI_MAX_RESULT_BYTES"); !v.empty()) {
    const auto n = core::parseInteger<long long>(v, {.plus = true});
    // Malformed and out-of-range text share one message. Zero is refused here, while the burst
    // above accepts it.
    if (!n || *n <= 0) return invalid("max result bytes", v, "must be a positive integer");
    s.tools.MaxResultBytes = *n;
  }

  // How long the bulk job tools wait for their upstream job before handing
  // over a job ID. Meant for tests, which cannot wait the 20 seconds.
  if (const std::string v = read.text("VELLORANAPI_BULK_WAIT_BUDGET"); !v.empty()) {
    auto d = duration(v, "bulk wait budget");
    if (!d) return d.error();
    // "0s" is accepted and only a negative duration is refused. An unset variable leaves the
    // budget that ToolsConfig starts with.
    if (d->count() < 0) return invalid("bulk wait budget", v, "must not be negative");
    s.tools.BulkWaitBudget = *d;
  }

  // The last use of the API key, so it can be moved out. It is the outer variable again, since the
  // derived page-token key went out of scope with its block.
  s.client.APIKey = std::move(key);
  s.client.BaseURL = flags.apiBaseURL;
  s.tools.Version = std::string(defaults::kVersion);
  s.tools.Branding = s.branding;

  // The store shared with other replicas: Redis when a URL is set.
  if (const std::string url = read.text("VELLORANAPI_REDIS_URL"); !url.empty()) {
    // Without a URL the optional stays empty and launch() skips connecting. The timeout below is
    // checked either way, so a malformed one stops start-up even when Redis is not in use.
    auto endpoint = redis::parseURL(url);
    if (!endpoint) return invalidBecause("VELLORANAPI_REDIS_URL", endpoint.error());
    s.redis = std::move(*endpoint);
  }
  if (const std::string v = read.text("VELLORANAPI_REDIS_TIMEOUT"); !v.empty()) {
    auto d = core::parseDuration(v);
    // Rounded up, so a positive duration under a millisecond becomes 1ms; truncating would turn
    // 500us into 0 and have it refused. Text that does not parse is given 0 only so that ms has a
    // value, and the test on d refuses it.
    const auto ms = d ? std::chrono::ceil<std::chrono::milliseconds>(*d) : std::chrono::milliseconds(0);
    if (!d || ms <= std::chrono::milliseconds(0)) {
      return invalidWant("VELLORANAPI_REDIS_TIMEOUT", v, "a positive duration such as 500ms");
    }
    s.redisTimeout = ms;
  }
  // Read raw, so spaces in the path are kept; an unset variable becomes an empty path.
  s.redisTLSCAFile = read.raw("VELLORANAPI_REDIS_TLS_CA_FILE").value_or("");

  // The upstream client's domain and request trace; the low-balance notices.
  s.clientOptions = resolveClientOptions(env);
  s.tools.LowBalance = resolveLowBalanceConfig(env);

  s.serverOptions.Port = static_cast<int>(flags.httpPort);
  s.serverOptions.Hosted = flags.hosted;
  s.serverOptions.Version = std::string(defaults::kVersion);
  // In stdio mode these variables are not read, so a malformed bind address does not stop it.
  // Hosted and OAuth2 must be in the options by now, because the function branches on both.
  if (flags.http) {
    if (auto err = resolveHTTPSettings(env, s.serverOptions)) return err;
  }
  return s;
}

core::Error resolveHTTPSettings(const Environment& env, http::ServerOptions& opts) {
  const Reader read(env);
  // The largest request body /mcp reads.
  if (const std::string v = read.text("VELLORANAPI_MCP_MAX_BODY_BYTES"); !v.empty()) {
    const auto n = core::parseInteger<unsigned long long>(v);
    if (!n) warnDefault("VELLORANAPI_MCP_MAX_BODY_BYTES", v, mcp::kDefaultMaxBodyBytes);
    // Text that does not parse is replaced by the default after the warning. A parsed 0 is stored
    // as it stands.
    opts.MaxBodyBytes = n ? static_cast<std::size_t>(*n) : mcp::kDefaultMaxBodyBytes;
  }

  // The OAuth2 facade's own settings, when it runs.
  if (opts.OAuth2.Enabled) {
    auto oauth2 = resolveOAuth2Settings(env);
    if (!oauth2) return core::Wrap("create oauth2 server", oauth2.error());
    opts.OAuth2Settings = std::move(*oauth2);
  } else {
    // The proxy header is part of the fingerprint whether the facade runs or not.
    opts.OAuth2Settings.trustProxyHeader = read.text("VELLORANAPI_OAUTH2_TRUST_PROXY_HEADER");
  }

  // The per-key limit of hosted mode.
  if (opts.Hosted) {
    if (const std::string v = read.text("VELLORANAPI_MCP_RATE_LIMIT_PER_MIN"); !v.empty()) {
      const auto n = core::parseInteger<long long>(v);
      // Zero counts as valid and is stored without a warning; only malformed or negative text
      // falls back. "-5", for instance, logs the warning and leaves the default limit.
      if (!n || *n < 0) warnDefault("VELLORANAPI_MCP_RATE_LIMIT_PER_MIN", v, http::kDefaultMCPRatePerMin);
      opts.MCPRatePerMin = n && *n >= 0 ? *n : http::kDefaultMCPRatePerMin;
    }
  }

  // The routes' settings.
  opts.RootRedirect = read.text("VELLORANAPI_ROOT_HOMEPAGE_REDIRECTION");
  opts.OpenAIAppsChallenge = read.text("VELLORANAPI_OPENAI_APPS_CHALLENGE");
  opts.AllowedHosts = parseList(read.text("VELLORANAPI_ALLOWED_HOSTS"));
  opts.ClientMetadataTestCA = read.text("VELLORANAPI_OAUTH2_CIMD_TEST_CA");

  // The listener.
  opts.TrustProxyProtocol = parseSwitch(read.text("VELLORANAPI_HTTP_TRUST_PROXY_PROTOCOL"));
  if (const std::string v = read.text("VELLORANAPI_HTTP_BIND"); !v.empty()) {
    auto address = http::parseBindAddress(v);
    // An address that does not parse is an error rather than a fallback, so the server does not
    // start listening somewhere other than where it was told to.
    if (!address) return invalidWant("VELLORANAPI_HTTP_BIND", v, "one IP address such as 127.0.0.1, ::1 or 0.0.0.0");
    opts.BindAddress = std::move(*address);
  }
  return {};
}

core::Result<oauth2::Settings> resolveOAuth2Settings(const Environment& env) {
  const Reader read(env);
  oauth2::Settings s;
  // A malformed duration looks the same as an unset one here: the field is left without a value
  // and nothing is logged.
  s.refreshRotationGrace = parseOptionalDuration(read.text("VELLORANAPI_OAUTH2_REFRESH_ROTATION_GRACE"));
  s.sessionTTL = parseOptionalDuration(read.text("VELLORANAPI_OAUTH2_SESSION_TTL"));
  if (const std::string v = read.text("VELLORANAPI_OAUTH2_AI_PLATFORM_CIDRS"); !v.empty()) {
    auto prefixes = oauth2::parseAIPlatformPrefixes(v);
    if (!prefixes) return core::Wrap("VELLORANAPI_OAUTH2_AI_PLATFORM_CIDRS", prefixes.error());
    s.aiPlatform = std::move(*prefixes);
  }
  s.trustProxyHeader = read.text("VELLORANAPI_OAUTH2_TRUST_PROXY_HEADER");
  const struct {
    const char* variable;
    long long oauth2::Settings::*field;
  } limits[] = {
      {"VELLORANAPI_OAUTH2_REGISTER_RATE_PER_MIN", &oauth2::Settings::registerRatePerMin},
      {"VELLORANAPI_OAUTH2_REGISTER_BURST", &oauth2::Settings::registerBurst},
      {"VELLORANAPI_OAUTH2_TOKEN_RATE_PER_MIN", &oauth2::Settings::tokenRatePerMin},
      {"VELLORANAPI_OAUTH2_TOKEN_BURST", &oauth2::Settings::tokenBurst},
  };
  for (const auto& l : limits) {
    // The member is overwritten only by a number of at least 1. A limit of "0" or "abc" leaves the
    // value that oauth2::Settings starts with, with no message.
    if (const auto n = core::parseInteger<long long>(read.text(l.variable)); n && *n > 0) s.*(l.field) = *n;
  }
  return s;
}

lowbalance::Config resolveLowBalanceConfig(const Environment& env) {
  const Reader read(env);
  lowbalance::Config cfg;
  // Read raw, so an unset variable keeps the default while one set to an empty string switches the
  // notice off. The comparison is exact: " true" with a leading space also means off.
  if (const auto v = read.raw("VELLORANAPI_LOW_BALANCE_NOTICE")) cfg.enabled = parseSwitch(*v);
  if (const auto v = read.raw("VELLORANAPI_LOW_BALANCE_THRESHOLD")) {
    if (const auto n = core::parseInteger<std::int64_t>(*v)) cfg.threshold = *n;
  }
  // A set variable replaces the whole map instead of merging into it, and text that is not a JSON
  // object yields an empty map.
  if (const auto v = read.raw("VELLORANAPI_LOW_BALANCE_THRESHOLDS")) cfg.thresholds = parseThresholds(*v);
  if (const auto v = read.raw("VELLORANAPI_LOW_BALANCE_TTL")) {
    if (const auto d = parseOptionalDuration(*v)) cfg.ttl = *d;
  }
  if (const auto v = read.raw("VELLORANAPI_LOW_BALANCE_COOLDOWN")) {
    if (const auto d = parseOptionalDuration(*v)) cfg.cooldown = *d;
  }
  return cfg;
}

upstream::ClientOptions resolveClientOptions(const Environment& env) {
  const Reader read(env);
  upstream::ClientOptions o;
  o.apiDomain = read.text("VELLORANAPI_API_DOMAIN");
  o.httpDebug = read.text("VELLORANAPI_HTTP_DEBUG");
  return o;
}

}  // namespace velloran::app
