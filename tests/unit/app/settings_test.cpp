#include "app/settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/crypto.hpp"
#include "core/log.hpp"
#include "pagination/page_token_key.hpp"

namespace velloran::app {
namespace {

using namespace std::chrono_literals;

Environment fakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    const auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

Flags flagsOf(std::vector<std::string> args) {
  auto f = parseFlags(args);
  EXPECT_TRUE(f.ok()) << f.error().text();
  return f.ok() ? *f : Flags{};
}

// Captures the process log for the life of the fixture.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::processLogger().setSinkForTest([this](std::string_view line) { log_.emplace_back(line); });
  }
  void TearDown() override { core::processLogger().setSinkForTest(nullptr); }

  core::Result<Settings> resolve(std::vector<std::string> args, std::map<std::string, std::string> env) {
    return resolveSettings(flagsOf(std::move(args)), fakeEnv(std::move(env)));
  }
  std::vector<std::string> log_;
};

struct FailCase {
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  const char* want;
};

TEST_F(SettingsTest, MalformedSettingsStopStartUp) {
  const std::string key31 = "  " + std::string(31, 'k') + "  ";
  const FailCase cases[] = {
      {"key is looked at first", {"--hosted"}, {}, "hosted mode requires HTTP server mode to be enabled (--http flag)"},
      {"no key, other settings bad too", {}, {{"VELLORANAPI_CACHE_SIZE_MB", "abc"}},
       "API key token environment variable is required but was not set"},
      {"oauth2 without hosted", {"--oauth2", "--http"}, {{"VELLORANAPI_TOKEN", "k"}},
       "oauth2 mode requires both --http and --hosted flags"},
      {"cache size abc", {}, {{"VELLORANAPI_TOKEN", "k"}, {"VELLORANAPI_CACHE_SIZE_MB", "abc"}},
       "invalid cache size: abc"},
      {"timeout without unit", {}, {{"VELLORANAPI_TOKEN", "k"}, {"VELLORANAPI_TIMEOUT", "30"}},
       R"(invalid timeout duration: time: missing unit in duration "30")"},
      {"open clients maybe in stdio", {}, {{"VELLORANAPI_TOKEN", "k"}, {"VELLORANAPI_OAUTH2_OPEN_CLIENTS", "maybe"}},
       R"(invalid VELLORANAPI_OAUTH2_OPEN_CLIENTS value "maybe" (expected true/false))"},
      {"clients json", {}, {{"VELLORANAPI_TOKEN", "k"}, {"VELLORANAPI_OAUTH2_CLIENTS", "[1]"}},
       "parse oauth2 clients: parse oauth2 clients json: json: cannot unmarshal array into a map of clients"},
      {"access ttl", {}, {{"VELLORANAPI_TOKEN", "k"}, {"VELLORANAPI_OAUTH2_ACCESS_TTL", "soon"}},
       R"(invalid oauth2 access ttl: time: invalid duration "soon")"},
      {"oauth2 key of 31 plus blanks",
       {"--http", "--hosted", "--oauth2", "--oauth2-issuer=https://mcp.example.com"},
       {{"VELLORANAPI_OAUTH2_ENCRYPTION_KEY", key31}},
       "validate oauth2 config: oauth2 encryption key must be at least 32 characters for adequate security"},
      {"rate inf", {}, {{"VELLORANAPI_TOKEN", "k"}, {"VELLORANAPI_UPSTREAM_RATE_PER_SEC", "inf"}},
       "invalid upstream rate per second: inf (must be a finite number)"},
      {"rate negative", {}, {{"VELLORANAPI_TOKEN", "k"}, {"VELLORANAPI_UPSTREAM_RATE_PER_SEC", "-1"}},
       "invalid upstream rate per second: -1 (must not be negative)"},
      {"rate out of range", {}, {{"VELLORANAPI_TOKEN", "k"}, {"VELLORANAPI_UPSTREAM_RATE_PER_SEC", "1e400"}},
       "invalid upstream rate per second: 1e400"},
      {"rate text", {}, {{"VELLORANAPI_TOKEN", "k"}, {"VELLORANAPI_UPSTREAM_RATE_PER_SEC", "fast"}},
       "invalid upstream rate per second: fast"},
      {"burst negative", {}, {{"VELLORANAPI_TOKEN", "k"}, {"VELLORANAPI_UPSTREAM_BURST", "-2"}},
       "invalid upstream burst: -2 (must not be negative)"},
      {"burst text", {}, {{"VELLORANAPI_TOKEN", "k"}, {"VELLORANAPI_UPSTREAM_BURST", "2.5"}},
       "invalid upstream burst: 2.5"},      {"log level verbose", {}, {{"VELLORANAPI_TOKEN", "k"}, {"VELLORANAPI_LOG_LEVEL", "verbose"}},
       R"(invalid VELLORANAPI_LOG_LEVEL value "verbose" (expected debug/info/warn/error))"},
      {"log format xml", {}, {{"VELLORANAPI_TOKEN", "k"}, {"VELLORANAPI_LOG_FORMAT", "xml"}},
       R"(invalid VELLORANAPI_LOG_FORMAT value "xml" (expected text/json))"},
      {"no key, log level bad too", {}, {{"VELLORANAPI_LOG_LEVEL", "loud"}},
       "API key token environment variable is required but was not set"},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = resolve(c.args, c.env);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), c.want);
  }
}

TEST_F(SettingsTest, LogLevelAndFormat) {
  const struct {
    const char* level;
    const char* format;
    core::LogLevel wantLevel;
    core::LogFormat wantFormat;
  } cases[] = {
      {"", "", core::LogLevel::info, core::LogFormat::text},
      {"debug", "json", core::LogLevel::debug, core::LogFormat::json},
      {"WARN", "JSON", core::LogLevel::warn, core::LogFormat::json},
      {"error", "text", core::LogLevel::error, core::LogFormat::text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.level) + "/" + c.format);
    auto s = resolve({}, {{"VELLORANAPI_TOKEN", "k"}, {"VELLORANAPI_LOG_LEVEL", c.level},
                          {"VELLORANAPI_LOG_FORMAT", c.format}});
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(s->log.level, c.wantLevel);
    EXPECT_EQ(s->log.format, c.wantFormat);
  }
}

TEST_F(SettingsTest, SharedRedisStore) {
  const std::map<std::string, std::string> key{{"VELLORANAPI_TOKEN", "k"}};
  auto with = [&](std::map<std::string, std::string> more) {
    more.insert(key.begin(), key.end());
    return more;
  };
  auto s = resolve({}, key);
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->redis);  // unset: memory only
  EXPECT_EQ(s->redisTimeout, std::chrono::milliseconds(500));

  s = resolve({}, with({{"VELLORANAPI_REDIS_URL", "redis://app:pw-9f3@cache.internal:6380/2"},
                        {"VELLORANAPI_REDIS_TIMEOUT", "1.5s"}}));
  ASSERT_TRUE(s.ok()) << s.error().text();
  ASSERT_TRUE(s->redis);
  EXPECT_EQ(s->redis->display(), "redis://cache.internal:6380/2");
  EXPECT_EQ(s->redis->password, "pw-9f3");
  EXPECT_EQ(s->redisTimeout, std::chrono::milliseconds(1500));

  for (const char* url : {"http://app:pw-9f3@cache.internal:6380/2", "redis://app:pw-9f3@cache.internal:6380/99"}) {
    SCOPED_TRACE(url);
    s = resolve({}, with({{"VELLORANAPI_REDIS_URL", url}}));
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().text().starts_with("invalid VELLORANAPI_REDIS_URL: ")) << s.error().text();
    EXPECT_EQ(s.error().text().find("pw-9f3"), std::string::npos) << s.error().text();
  }
  for (const char* timeout : {"0s", "soon", "-1s"}) {
    SCOPED_TRACE(timeout);
    s = resolve({}, with({{"VELLORANAPI_REDIS_TIMEOUT", timeout}}));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "invalid VELLORANAPI_REDIS_TIMEOUT=\"" + std::string(timeout) +
                                    "\": want a positive duration such as 500ms");
  }
}

TEST_F(SettingsTest, HostedIgnoresTheKeyWithAWarning) {
  auto s = resolve({"--http", "--hosted"}, {{"VELLORANAPI_TOKEN", "secret-key-123"}});
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->client.APIKey, "");
  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_[0],
            "Warning: API token provided but will be ignored in hosted mode - tokens will be fetched "
            "from request headers");
  for (const auto& line : log_) EXPECT_EQ(line.find("secret-key-123"), std::string::npos);
}

TEST_F(SettingsTest, BrandedLookups) {
  auto s = resolve({"--branding=acme"}, {{"ACME_TOKEN", "branded"}, {"ACME_CHANNEL", "docker"}});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->client.APIKey, "branded");
  EXPECT_EQ(s->client.Channel, "docker");
  EXPECT_EQ(s->tools.Branding, "acme");

  s = resolve({}, {{"CUSTOM_BRANDING", "acme"}, {"VELLORANAPI_TOKEN", "fixed"}, {"ACME_TOKEN", "branded"},
                   {"VELLORANAPI_CHANNEL", "npm"}, {"ACME_CHANNEL", "docker"}});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->client.APIKey, "fixed");
  EXPECT_EQ(s->client.Channel, "npm");

  s = resolve({"--channel=hosted"}, {{"VELLORANAPI_TOKEN", "k"}, {"VELLORANAPI_CHANNEL", "npm"}});
  EXPECT_EQ(s->client.Channel, "hosted");
  s = resolve({}, {{"VELLORANAPI_TOKEN", "k"}});
  EXPECT_EQ(s->client.Channel, "binary");
  EXPECT_EQ(s->tools.Branding, "velloranapi");
}

TEST_F(SettingsTest, EnvironmentVersusFlags) {
  const std::map<std::string, std::string> key{{"VELLORANAPI_TOKEN", "k"}};
  auto with = [&](std::map<std::string, std::string> more) {
    more.insert(key.begin(), key.end());
    return more;
  };
  auto s = resolve({"--cache-size-mb=500"}, with({{"VELLORANAPI_CACHE_SIZE_MB", "0"}}));
  EXPECT_EQ(s->tools.CacheSizeMB, 0);
  s = resolve({}, with({{"VELLORANAPI_CACHE_SIZE_MB", "12abc"}}));
  EXPECT_EQ(s->tools.CacheSizeMB, 12);
  s = resolve({}, key);
  EXPECT_EQ(s->tools.CacheSizeMB, 100);

  s = resolve({"--timeout=5s"}, with({{"VELLORANAPI_TIMEOUT", "30s"}}));
  EXPECT_EQ(s->client.Timeout, 5s);
  s = resolve({}, with({{"VELLORANAPI_TIMEOUT", "30s"}}));
  EXPECT_EQ(s->client.Timeout, 30s);

  s = resolve({}, with({{"VELLORANAPI_DEFER_LOADING", "TRUE"}}));
  EXPECT_FALSE(s->tools.DeferLoading);
  s = resolve({}, with({{"VELLORANAPI_DEFER_LOADING", "1"}}));
  EXPECT_TRUE(s->tools.DeferLoading);

  s = resolve({"--defer-loading"}, with({{"VELLORANAPI_HERO_TOOLS", "__none__"}}));
  EXPECT_TRUE(s->tools.HeroTools.empty());
  EXPECT_TRUE(s->tools.HeroToolsSet);
  s = resolve({"--hero-tools="}, with({{"VELLORANAPI_HERO_TOOLS", "whois"}}));
  EXPECT_TRUE(s->tools.HeroTools.empty());  // the flag was given, even empty
  s = resolve({}, with({{"VELLORANAPI_HERO_TOOLS", " dns_lookup, ,whois "}}));
  EXPECT_EQ(s->tools.HeroTools, (std::vector<std::string>{"dns_lookup", "whois"}));
  s = resolve({}, key);
  EXPECT_EQ(s->tools.HeroTools, (std::vector<std::string>{"whois", "domain_info", "threat_intelligence"}));
  EXPECT_FALSE(s->tools.HeroToolsSet);

  s = resolve({"--disabled-tools= a,,b "}, with({{"VELLORANAPI_DISABLED_TOOLS", "c"}}));
  EXPECT_EQ(s->tools.DisabledTools, (std::vector<std::string>{"a", "", "b"}));

  s = resolve({}, with({{"VELLORANAPI_OAUTH2_OPEN_CLIENTS", "OFF"}}));
  EXPECT_FALSE(s->serverOptions.OAuth2.OpenClients);
  s = resolve({"--oauth2-open-clients=true"}, with({{"VELLORANAPI_OAUTH2_OPEN_CLIENTS", "maybe"}}));
  EXPECT_TRUE(s->serverOptions.OAuth2.OpenClients);  // not consulted when the flag is given

  s = resolve({}, with({{"VELLORANAPI_UPSTREAM_RATE_PER_SEC", "2.5"}, {"VELLORANAPI_UPSTREAM_BURST", "+4"}}));
  EXPECT_EQ(s->client.UpstreamRatePerSec, 2.5);
  EXPECT_EQ(s->client.UpstreamBurst, 4);
}

TEST_F(SettingsTest, PageTokenKey) {
  const std::map<std::string, std::string> env{{"VELLORANAPI_TOKEN", "k"},
                                               {"VELLORANAPI_OAUTH2_ENCRYPTION_KEY", "shared-secret"}};
  auto a = resolve({}, env);
  auto b = resolve({}, env);
  // A key of its own, apart from the OAuth2 sealing key; the previous
  // release's beside it.
  EXPECT_EQ(a->pageTokenKey, *core::hkdfSha256("shared-secret", pagination::kPageTokenLabel));
  EXPECT_EQ(a->legacyPageTokenKey, core::sha256("shared-secret"));
  EXPECT_EQ(a->pageTokenKey, b->pageTokenKey);
  EXPECT_TRUE(log_.empty());

  // The same key given by flag, with blanks around it as a shell may leave
  // them, keys the same tokens as the variable, which is trimmed.
  auto byFlag = resolve({"--oauth2-encryption-key", " shared-secret\t"}, {{"VELLORANAPI_TOKEN", "k"}});
  EXPECT_EQ(byFlag->pageTokenKey, a->pageTokenKey);
  EXPECT_EQ(byFlag->serverOptions.OAuth2.EncryptionKey, "shared-secret");

  auto c = resolve({}, {{"VELLORANAPI_TOKEN", "k"}});
  auto d = resolve({}, {{"VELLORANAPI_TOKEN", "k"}});
  EXPECT_EQ(c->pageTokenKey.size(), 32u);
  EXPECT_NE(c->pageTokenKey, d->pageTokenKey);
  EXPECT_EQ(c->legacyPageTokenKey, "");  // a random key has no past
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_NE(log_[0].find("VELLORANAPI_OAUTH2_ENCRYPTION_KEY"), std::string::npos);
}

// The settings of HTTP mode are read with --http only, the per-key limit in
// hosted mode only and the facade's address ranges with --oauth2 only; the
// others reach their subsystem's options as read.
TEST_F(SettingsTest, SubsystemSettingsFollowTheMode) {
  const std::string key32 = std::string(32, 'k');
  const std::vector<std::string> oauth2{"--http", "--hosted", "--oauth2", "--oauth2-issuer=https://mcp.example.com",
                                        "--oauth2-encryption-key=" + key32};
  const std::map<std::string, std::string> bad{{"VELLORANAPI_TOKEN", "k"},
                                               {"VELLORANAPI_HTTP_BIND", "localhost"},
                                               {"VELLORANAPI_OAUTH2_AI_PLATFORM_CIDRS", "10.0.0.0/33"},
                                               {"VELLORANAPI_MCP_RATE_LIMIT_PER_MIN", "x"}};
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* wantError;  // "": start-up goes on
  } cases[] = {
      {"stdio reads none of them", {}, ""},
      {"local HTTP: the bind address", {"--http"},
       R"(invalid VELLORANAPI_HTTP_BIND="localhost": want one IP address such as 127.0.0.1, ::1 or 0.0.0.0)"},
      {"OAuth2: the address ranges first", oauth2,
       R"(create oauth2 server: VELLORANAPI_OAUTH2_AI_PLATFORM_CIDRS: netip.ParsePrefix("10.0.0.0/33"): invalid prefix)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = resolve(c.args, bad);
    if (*c.wantError == '\0') {
      ASSERT_TRUE(s.ok()) << s.error().text();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().text(), c.wantError);
    }
  }

  log_.clear();
  auto hosted = resolve({"--http", "--hosted"}, {{"VELLORANAPI_MCP_RATE_LIMIT_PER_MIN", "-5"},
                                                 {"VELLORANAPI_HTTP_BIND", " [::1] "},
                                                 {"VELLORANAPI_OAUTH2_AI_PLATFORM_CIDRS", "10.0.0.0/33"},
                                                 {"VELLORANAPI_OAUTH2_TRUST_PROXY_HEADER", " X-Forwarded-For "},
                                                 {"VELLORANAPI_ALLOWED_HOSTS", " a.example,, B.example "}});
  ASSERT_TRUE(hosted.ok()) << hosted.error().text();
  EXPECT_EQ(hosted->serverOptions.MCPRatePerMin, 300);
  EXPECT_EQ(hosted->serverOptions.BindAddress, "::1");
  EXPECT_EQ(hosted->serverOptions.OAuth2Settings.trustProxyHeader, "X-Forwarded-For");
  EXPECT_EQ(hosted->serverOptions.AllowedHosts, (std::vector<std::string>{"a.example", "B.example"}));
  EXPECT_NE(std::find(log_.begin(), log_.end(), R"(invalid VELLORANAPI_MCP_RATE_LIMIT_PER_MIN="-5"; using default 300)"),
            log_.end());

  auto stdio = resolve({}, {{"VELLORANAPI_TOKEN", "k"},
                            {"VELLORANAPI_API_DOMAIN", " sim.localhost:4100 "},
                            {"VELLORANAPI_HTTP_DEBUG", " - "},
                            {"VELLORANAPI_REDIS_TLS_CA_FILE", " /etc/ca.pem"},
                            {"VELLORANAPI_LOW_BALANCE_NOTICE", "1"},
                            {"VELLORANAPI_LOW_BALANCE_THRESHOLD", " 7"}});
  ASSERT_TRUE(stdio.ok()) << stdio.error().text();
  EXPECT_EQ(stdio->clientOptions.apiDomain, "sim.localhost:4100");
  EXPECT_EQ(stdio->clientOptions.httpDebug, "-");
  EXPECT_EQ(stdio->redisTLSCAFile, " /etc/ca.pem");  // as set, like the notices' settings
  EXPECT_TRUE(stdio->tools.LowBalance.enabled);
  EXPECT_EQ(stdio->tools.LowBalance.threshold, 100);
}

TEST(Flags, Parsing) {
  const struct {
    std::vector<std::string> args;
    const char* wantError;
  } cases[] = {
      {{"--http"}, ""},
      {{"--http=true"}, ""},
      {{"--http=false"}, ""},
      {{"--http=maybe"}, R"(invalid argument "maybe" for "--http" flag: parsing "maybe": invalid syntax)"},
      {{"--foo"}, "unknown flag: --foo"},
      {{"--foo=1"}, "unknown flag: --foo"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"serve"}, R"(unexpected argument "serve": this command takes flags only)"},
      {{"--timeout"}, "flag needs an argument: --timeout"},
      {{"--http-port=abc"}, R"(invalid argument "abc" for "--http-port" flag: parsing "abc": invalid syntax)"},
      {{"--http-port=0"}, ""},
      {{"--http-port=65535"}, ""},
      {{"--http-port=65536"}, R"(invalid argument "65536" for "--http-port" flag: port out of range (0 to 65535))"},
      {{"--http-port", "-1"}, R"(invalid argument "-1" for "--http-port" flag: port out of range (0 to 65535))"},
      {{"--timeout", "1x"}, R"(invalid argument "1x" for "--timeout" flag: time: unknown unit "x" in duration "1x")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto f = parseFlags(c.args);
    if (*c.wantError == '\0') {
      EXPECT_TRUE(f.ok()) << f.error().text();
    } else {
      ASSERT_FALSE(f.ok());
      EXPECT_EQ(f.error().text(), c.wantError);
    }
  }
  auto f = parseFlags({"--http=false", "--http-port", "8080", "--timeout=1m30s", "--hero-tools="});
  ASSERT_TRUE(f.ok());
  EXPECT_FALSE(f->http);
  EXPECT_EQ(f->httpPort, 8080);
  EXPECT_EQ(f->timeout, 90s);
  EXPECT_TRUE(f->changed("hero-tools"));
  EXPECT_EQ(f->heroTools, "");
  EXPECT_FALSE(f->changed("timeout") && f->changed("channel"));
}

// A value flag takes the next argument whatever it looks like; booleans take
// only their "=" form; a flag given twice keeps its last value.
TEST(Flags, ValuesAndRepeats) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string disabledTools, encryptionKey;
    bool http;
    core::Duration timeout;
  } cases[] = {
      {"value that looks like a flag", {"--disabled-tools", "--http"}, "--http", "", false, 10s},
      {"value with a leading dash", {"--oauth2-encryption-key", "-Abc-0123456789"}, "", "-Abc-0123456789", false, 10s},
      {"value that is a lone dash", {"--disabled-tools", "-", "--http"}, "-", "", true, 10s},
      {"value that is the end-of-flags mark", {"--disabled-tools", "--"}, "--", "", false, 10s},
      {"negative duration", {"--timeout", "-5s"}, "", "", false, -5s},
      {"value given twice", {"--disabled-tools", "whois", "--disabled-tools=dns_lookup"}, "dns_lookup", "", false, 10s},
      {"duration given twice", {"--timeout=5s", "--timeout", "7s"}, "", "", false, 7s},
      {"boolean given twice", {"--http", "--http=false"}, "", "", false, 10s},
      {"boolean given twice, true last", {"--http=false", "--http"}, "", "", true, 10s},
      {"boolean before a value flag", {"--http", "--timeout", "1m"}, "", "", true, 1min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = parseFlags(c.args);
    ASSERT_TRUE(f.ok()) << f.error().text();
    EXPECT_EQ(f->disabledTools, c.disabledTools);
    EXPECT_EQ(f->oauth2EncryptionKey, c.encryptionKey);
    EXPECT_EQ(f->http, c.http);
    EXPECT_EQ(f->timeout, c.timeout);
  }

  // A boolean never takes the next argument, so that argument stands alone.
  auto f = parseFlags({"--http", "false"});
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().text(), R"(unexpected argument "false": this command takes flags only)");
  f = parseFlags({"--timeout=5s", "--timeout"});
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().text(), "flag needs an argument: --timeout");
}

}  // namespace
}  // namespace velloran::app
