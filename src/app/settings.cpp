#include "app/settings.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/crypto.hpp"
#include "core/defaults.hpp"
#include "core/goformat.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "oauth2/config.hpp"
#include "pagination/token_key.hpp"
#include "utils/utils.hpp"
#include "utils/validation.hpp"

namespace velloran::app {

Environment processEnvironment() {
  return [](std::string_view name) -> std::string {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return {};
    return std::string(core::trimSpace(v));
  };
}

namespace {

// Reads a setting under the fixed prefix, then under the branded one.
struct Lookup {
  const Environment& env;
  std::string brand;  // upper-cased branding

  std::string fixed(std::string_view suffix) const { return env("VELLORANAPI_" + std::string(suffix)); }
  std::string branded(std::string_view suffix) const { return env(brand + "_" + std::string(suffix)); }
  std::string either(std::string_view suffix) const {
    return utils::FirstNonEmpty({fixed(suffix), branded(suffix)});
  }
};

// A signed decimal integer with an optional sign. With `wholeText` the
// number must be all of `text`; otherwise what follows it is ignored.
std::optional<long long> parseInteger(std::string_view text, bool wholeText) {
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || (s.size() != text.size() && (s.front() == '-' || s.front() == '+'))) {
    return std::nullopt;
  }
  long long n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || (wholeText && end != s.data() + s.size())) return std::nullopt;
  return n;
}

// A 64-bit float: decimal or exponent form, hexadecimal form, inf, infinity
// and nan in any case, with an optional sign. Out of range is unparsable.
std::optional<double> parseFloat(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::chars_format fmt = std::chars_format::general;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    fmt = std::chars_format::hex;
  }
  if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, fmt);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return neg ? -v : v;
}

core::Result<core::Duration> durationSetting(const std::string& text, std::string_view what) {
  auto d = core::parseDuration(text);
  if (!d) return core::Wrap(what, d.error());
  return *d;
}

}  // namespace

core::Result<core::LogOptions> resolveLogOptions(const Environment& env) {
  core::LogOptions o;
  if (const std::string v = env("VELLORANAPI_LOG_LEVEL"); !v.empty()) {
    const auto level = core::parseLogLevel(core::toLowerAscii(v));
    if (!level) {
      return core::Error::New("invalid VELLORANAPI_LOG_LEVEL value " + core::quote(v) +
                              " (expected debug/info/warn/error)");
    }
    o.level = *level;
  }
  if (const std::string v = env("VELLORANAPI_LOG_FORMAT"); !v.empty()) {
    const auto format = core::parseLogFormat(core::toLowerAscii(v));
    if (!format) return core::Error::New("invalid VELLORANAPI_LOG_FORMAT value " + core::quote(v) + " (expected text/json)");
    o.format = *format;
  }
  return o;
}

core::Result<Settings> resolveSettings(const Flags& flags, const Environment& env) {
  Settings s;

  // 1. Branding.
  s.branding = utils::FirstNonEmpty(
      {flags.branding, env("VELLORANAPI_BRANDING"), env("CUSTOM_BRANDING"), defaults::kBranding});
  const Lookup look{env, core::toUpperAscii(s.branding)};

  // 2, 3. The API key, looked at before anything else can fail.
  std::string key = utils::FirstNonEmpty({look.fixed("TOKEN"), look.branded("TOKEN")});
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
  if (flags.oauth2 && !(flags.http && flags.hosted)) {
    return core::Error::New("oauth2 mode requires both --http and --hosted flags");
  }
  s.http = flags.http;
  s.hosted = flags.hosted;

  // The log's level and format (applied by the caller before this runs, so
  // that the lines above already follow them).
  auto log = resolveLogOptions(env);
  if (!log) return log.error();
  s.log = *log;

  // 5. Disabled tools.
  const std::string disabled = utils::FirstNonEmpty(
      {flags.disabledTools, look.fixed("DISABLED_TOOLS"), look.branded("DISABLED_TOOLS")});
  s.tools.DisabledTools = utils::CommaSeparatedStringToSlice(disabled);

  // 6. Cache size: a set variable replaces the flag.
  s.tools.CacheSizeMB = flags.cacheSizeMB;
  if (const std::string v = look.either("CACHE_SIZE_MB"); !v.empty()) {
    const auto n = parseInteger(v, /*wholeText=*/false);
    if (!n) return core::Error::New("invalid cache size: " + v);
    s.tools.CacheSizeMB = *n;
  }

  // 7. Timeout: the variables only when the flag was not given.
  s.client.Timeout = flags.timeout;
  if (!flags.changed("timeout")) {
    if (const std::string v = look.either("TIMEOUT"); !v.empty()) {
      auto d = durationSetting(v, "invalid timeout duration");
      if (!d) return d.error();
      s.client.Timeout = *d;
    }
  }

  // 8. Deferred loading.
  s.tools.DeferLoading = flags.deferLoading;
  if (!flags.deferLoading) {
    const std::string v = look.either("DEFER_LOADING");
    s.tools.DeferLoading = v == "true" || v == "1";
  }

  // 9. Hero tools.
  std::string heroes = flags.heroTools;
  const std::string heroVar = look.either("HERO_TOOLS");
  if (!flags.changed("hero-tools") && !heroVar.empty()) heroes = heroVar;
  if (heroes != "__none__") {
    for (const std::string& piece : core::split(heroes, ',')) {
      const std::string_view name = core::trimSpace(piece);
      if (!name.empty()) s.tools.HeroTools.emplace_back(name);
    }
  }
  s.tools.HeroToolsSet = flags.changed("hero-tools") || !heroVar.empty();

  // 10. OAuth2, read and validated in every mode.
  oauth2::Config& oa = s.serverOptions.OAuth2;
  oa.Enabled = flags.oauth2;
  oa.Issuer = utils::FirstNonEmpty({flags.oauth2Issuer, env("VELLORANAPI_OAUTH2_ISSUER")});
  // The flag's key is trimmed like the variable's, so that replicas given the
  // same key the two ways open each other's tokens.
  const std::string encryptionKey = utils::FirstNonEmpty(
      {std::string(core::trimSpace(flags.oauth2EncryptionKey)), env("VELLORANAPI_OAUTH2_ENCRYPTION_KEY")});
  oa.EncryptionKey = encryptionKey;
  oa.AccessTokenTTL = flags.oauth2AccessTTL;
  oa.RefreshTokenTTL = flags.oauth2RefreshTTL;
  oa.AuthCodeTTL = flags.oauth2CodeTTL;
  oa.OpenClients = flags.oauth2OpenClients;
  if (!flags.changed("oauth2-open-clients")) {
    if (const std::string v = env("VELLORANAPI_OAUTH2_OPEN_CLIENTS"); !v.empty()) {
      const std::string lower = core::toLowerAscii(v);
      if (lower == "1" || lower == "y" || lower == "yes" || lower == "true" || lower == "on") {
        oa.OpenClients = true;
      } else if (lower == "0" || lower == "n" || lower == "no" || lower == "false" || lower == "off") {
        oa.OpenClients = false;
      } else {
        return core::Error::New("invalid VELLORANAPI_OAUTH2_OPEN_CLIENTS value " + core::quote(v) +
                                " (expected true/false)");
      }
    }
  }
  auto clients = oauth2::ParseClientsJSON(
      utils::FirstNonEmpty({flags.oauth2ClientsJSON, env("VELLORANAPI_OAUTH2_CLIENTS")}));
  if (!clients) return core::Wrap("parse oauth2 clients", clients.error());
  oa.Clients = std::move(*clients);
  const struct {
    const char* flag;
    const char* variable;
    const char* what;
    core::Duration oauth2::Config::*field;
  } ttls[] = {
      {"oauth2-access-ttl", "VELLORANAPI_OAUTH2_ACCESS_TTL", "invalid oauth2 access ttl",
       &oauth2::Config::AccessTokenTTL},
      {"oauth2-refresh-ttl", "VELLORANAPI_OAUTH2_REFRESH_TTL", "invalid oauth2 refresh ttl",
       &oauth2::Config::RefreshTokenTTL},
      {"oauth2-code-ttl", "VELLORANAPI_OAUTH2_CODE_TTL", "invalid oauth2 code ttl",
       &oauth2::Config::AuthCodeTTL},
  };
  for (const auto& t : ttls) {
    if (flags.changed(t.flag)) continue;
    if (const std::string v = env(t.variable); !v.empty()) {
      auto d = durationSetting(v, t.what);
      if (!d) return d.error();
      oa.*(t.field) = *d;
    }
  }
  if (auto err = oa.Validate()) return core::Wrap("validate oauth2 config", err);

  // 11. The page-token key: derived from the encryption key setting (HKDF
  // with its own label, apart from the OAuth2 sealing key), so tokens
  // survive restarts and work across replicas; random otherwise. The
  // previous release signed with the SHA-256 of the setting: its tokens
  // still verify until the next release.
  if (!encryptionKey.empty()) {
    auto key = core::hkdfSha256(encryptionKey, pagination::kPageTokenLabel);
    if (!key) return core::Wrap("derive pagination token key", key.error());
    s.pageTokenKey = std::move(*key);
    s.legacyPageTokenKey = core::sha256(encryptionKey);
  } else {
    auto random = core::randomBytes(32);
    if (!random) return core::Wrap("generate pagination token key", random.error());
    s.pageTokenKey = std::move(*random);
    core::logLine(
        "Notice: generated an ephemeral page-token key; page tokens will not survive a restart. "
        "Set VELLORANAPI_OAUTH2_ENCRYPTION_KEY to keep them valid across restarts and replicas.");
  }

  // 12. Channel.
  s.client.Channel = utils::FirstNonEmpty(
      {flags.channel, look.fixed("CHANNEL"), look.branded("CHANNEL"), defaults::kChannel});

  // 13. Upstream rate.
  if (const std::string v = look.either("UPSTREAM_RATE_PER_SEC"); !v.empty()) {
    const auto rate = parseFloat(v);
    if (!rate) return core::Error::New("invalid upstream rate per second: " + v);
    if (!std::isfinite(*rate)) {
      return core::Error::New("invalid upstream rate per second: " + v + " (must be a finite number)");
    }
    if (*rate < 0) {
      return core::Error::New("invalid upstream rate per second: " + v + " (must not be negative)");
    }
    s.client.UpstreamRatePerSec = *rate;
  }

  // 14. Upstream burst.
  if (const std::string v = look.either("UPSTREAM_BURST"); !v.empty()) {
    const auto burst = parseInteger(v, /*wholeText=*/true);
    if (!burst) return core::Error::New("invalid upstream burst: " + v);
    if (*burst < 0) return core::Error::New("invalid upstream burst: " + v + " (must not be negative)");
    s.client.UpstreamBurst = *burst;
  }

  // The largest tool result the server sends.
  s.tools.MaxResultBytes = defaults::kMaxResultBytes;
  if (const std::string v = env("VELLORANAPI_MAX_RESULT_BYTES"); !v.empty()) {
    const auto n = parseInteger(v, /*wholeText=*/true);
    if (!n || *n <= 0) return core::Error::New("invalid max result bytes: " + v + " (must be a positive integer)");
    s.tools.MaxResultBytes = *n;
  }

  // How long the bulk job tools wait for their upstream job before handing
  // over a job ID. Meant for tests, which cannot wait the 20 seconds.
  if (const std::string v = env("VELLORANAPI_BULK_WAIT_BUDGET"); !v.empty()) {
    auto d = durationSetting(v, "invalid bulk wait budget");
    if (!d) return d.error();
    if (d->count() < 0) return core::Error::New("invalid bulk wait budget: " + v + " (must not be negative)");
    s.tools.BulkWaitBudget = *d;
  }

  s.client.APIKey = std::move(key);
  s.client.BaseURL = flags.apiBaseURL;
  s.tools.Version = std::string(defaults::kVersion);
  s.tools.Branding = s.branding;

  // The store shared with other replicas: Redis when a URL is set.
  if (const std::string url = env("VELLORANAPI_REDIS_URL"); !url.empty()) {
    auto endpoint = redis::parseURL(url);
    if (!endpoint) return core::Wrap("invalid VELLORANAPI_REDIS_URL", endpoint.error());
    s.redis = std::move(*endpoint);
  }
  if (const std::string v = env("VELLORANAPI_REDIS_TIMEOUT"); !v.empty()) {
    auto d = core::parseDuration(v);
    const auto ms = d ? std::chrono::ceil<std::chrono::milliseconds>(*d) : std::chrono::milliseconds(0);
    if (!d || ms <= std::chrono::milliseconds(0)) {
      return core::Error::New("invalid VELLORANAPI_REDIS_TIMEOUT=" + core::quote(v) + ": want a positive duration such as 500ms");
    }
    s.redisTimeout = ms;
  }

  s.serverOptions.Port = static_cast<int>(flags.httpPort);
  s.serverOptions.Hosted = flags.hosted;
  s.serverOptions.Version = std::string(defaults::kVersion);
  return s;
}

}  // namespace velloran::app
