// The process log writes one line per event, whatever the message holds.
#include "core/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <regex>
#include <string>
#include <vector>

namespace velloran::core {
namespace {

// Writes `message` through a logger on a pipe and returns what arrived.
std::string written(std::string_view message) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  Logger(fds[1]).print(message);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return out;
}

TEST(Logger, OneEventOneLine) {
  const struct {
    const char* name;
    std::string_view message, wantText;
  } cases[] = {
      {"plain", "Added tool: \"whois\"", "Added tool: \"whois\""},
      {"its own line end is not doubled", "done\n", "done"},
      {"a result text with a blank line",
       "[ID: 7] Tool \"whois\" failed: [validation failed\n\nA correctly formed call looks like this:\n{}]",
       R"([ID: 7] Tool "whois" failed: [validation failed\n\nA correctly formed call looks like this:\n{}])"},
      {"a stack trace", "[ID: ?] Stack trace: \n\tframe one\n\tframe two",
       "[ID: ?] Stack trace: \\n\tframe one\\n\tframe two"},
      {"carriage returns", "a\r\nb\rc", R"(a\r\nb\rc)"},
      {"a forged second event", "x\n2026/01/01 00:00:00 telemetry event=fake",
       R"(x\n2026/01/01 00:00:00 telemetry event=fake)"},
      {"only a line feed", "\n", ""},
      {"two line feeds at the end", "a\n\n", R"(a\n)"},
  };
  const std::regex prefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = written(c.message);
    ASSERT_TRUE(out.ends_with('\n')) << out;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;  // exactly one line
    EXPECT_EQ(out.find('\r'), std::string::npos) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, prefix)) << out;
    EXPECT_EQ(out.substr(m.length(), out.size() - m.length() - 1), c.wantText);
  }
}

TEST(Logger, TheTestSinkSeesTheLineAsWritten) {
  Logger log;
  std::string seen;
  log.setSinkForTest([&](std::string_view l) { seen = l; });
  log.print("a\nb\n");
  EXPECT_EQ(seen, R"(a\nb)");
}

// Sets the process's log options for one test and restores the defaults.
class LogOptionsTest : public ::testing::Test {
 protected:
  void TearDown() override { setLogOptions({}); }
};

TEST_F(LogOptionsTest, EachLevelWritesItsOwnAndHigherLevels) {
  const std::vector<LogLevel> all{LogLevel::debug, LogLevel::info, LogLevel::warn, LogLevel::error};
  const struct {
    LogLevel configured;
    std::vector<std::string> want;
  } cases[] = {
      {LogLevel::debug, {"d", "i", "w", "e"}},
      {LogLevel::info, {"i", "w", "e"}},
      {LogLevel::warn, {"w", "e"}},
      {LogLevel::error, {"e"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(levelName(c.configured)));
    setLogOptions({c.configured, LogFormat::text});
    Logger log;
    std::vector<std::string> seen;
    log.setSinkForTest([&](std::string_view l) { seen.emplace_back(l); });
    log.print(LogLevel::debug, "d");
    log.print("i");  // no level given: info
    log.print(LogLevel::warn, "w");
    log.printf(LogLevel::error, "{}", "e");
    EXPECT_EQ(seen, c.want);
    for (LogLevel l : all) EXPECT_EQ(log.enabled(l), l >= c.configured);
  }
}

// Counts how often it was formatted.
struct Counted {
  int* formatted;
};

}  // namespace
}  // namespace velloran::core

template <>
struct fmt::formatter<velloran::core::Counted> : fmt::formatter<std::string_view> {
  auto format(const velloran::core::Counted& c, fmt::format_context& ctx) const {
    ++*c.formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace velloran::core {
namespace {

TEST_F(LogOptionsTest, AFilteredEventIsNotFormatted) {
  setLogOptions({LogLevel::warn, LogFormat::text});
  int formatted = 0;
  Logger log;
  std::vector<std::string> seen;
  log.setSinkForTest([&](std::string_view l) { seen.emplace_back(l); });
  processLogger().setSinkForTest([&](std::string_view l) { seen.emplace_back(l); });
  log.printf("info {}", Counted{&formatted});
  logf("info {}", Counted{&formatted});
  logf(LogLevel::debug, "debug {}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  logf(LogLevel::warn, "warn {}", Counted{&formatted});
  processLogger().setSinkForTest(nullptr);
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(seen, std::vector<std::string>{"warn counted"});
}

TEST(LogLevels, ParseTheSettingsValues) {
  EXPECT_EQ(parseLogLevel("debug"), LogLevel::debug);
  EXPECT_EQ(parseLogLevel("warn"), LogLevel::warn);
  EXPECT_EQ(parseLogLevel("warning"), std::nullopt);
  EXPECT_EQ(parseLogLevel(""), std::nullopt);
  EXPECT_EQ(parseLogFormat("json"), LogFormat::json);
  EXPECT_EQ(parseLogFormat("text"), LogFormat::text);
  EXPECT_EQ(parseLogFormat("logfmt"), std::nullopt);
}

TEST(JsonEvent, OneObjectPerEventWithItsFields) {
  const std::string_view t = "2026-12-16T22:17:56.123456Z";
  const struct {
    const char* name;
    LogLevel level;
    std::string_view message;
    LogFields fields;
    std::string want;
  } cases[] = {
      {"plain", LogLevel::info, "Added tool: \"whois\"", {},
       R"j({"time":"2026-12-16T22:17:56.123456Z","level":"info","msg":"Added tool: \"whois\""})j"},
      {"line breaks and quotes stay in one line", LogLevel::warn,
       "[ID: 7] Tool \"whois\" failed: a\r\nb\n2026/01/01 00:00:00 telemetry event=fake\n",
       {.requestId = "7", .method = "tools/call", .tool = "whois", .clientFamily = "claude_code"},
       R"j({"time":"2026-12-16T22:17:56.123456Z","level":"warn",)j"
       R"j("msg":"[ID: 7] Tool \"whois\" failed: a\r\nb\n2026/01/01 00:00:00 telemetry event=fake",)j"
       R"j("request_id":"7","method":"tools/call","tool":"whois","client_family":"claude_code"})j"},
      {"an HTTP request", LogLevel::info, "\"POST\" \"/mcp\" (...)",
       {.method = "POST", .path = "/mcp", .status = 200, .durationMs = 1.5, .remoteAddr = "127.0.0.1:5000",
        .userAgent = "ua <x>"},
       R"j({"time":"2026-12-16T22:17:56.123456Z","level":"info","msg":"\"POST\" \"/mcp\" (...)",)j"
       R"j("method":"POST","path":"/mcp","status":200,"duration_ms":1.5,"remote_addr":"127.0.0.1:5000",)j"
       R"j("user_agent":"ua \u003cx\u003e"})j"},
      {"a crash", LogLevel::error, "[ID: ?] Stack trace: \n\tframe", {},
       R"j({"time":"2026-12-16T22:17:56.123456Z","level":"error","msg":"[ID: ?] Stack trace: \n\tframe"})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = formatJsonEvent(t, c.level, c.message, c.fields);
    EXPECT_EQ(line, c.want);
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
    const boost::json::value v = boost::json::parse(line);
    std::string_view msg = c.message;
    if (msg.ends_with('\n')) msg.remove_suffix(1);
    EXPECT_EQ(v.at("msg").as_string(), msg);  // the message itself, read back
  }
}

// writtenLine(): what a logger writes to its descriptor for one event.
std::string writtenLine(LogLevel level, std::string_view message, const LogFields& fields) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  Logger(fds[1]).print(level, message, fields);
  ::close(fds[1]);
  char buf[512];
  const ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

TEST_F(LogOptionsTest, JsonLinesCarryTheTimeInUtcWithMicroseconds) {
  setLogOptions({LogLevel::info, LogFormat::json});
  const std::string out = writtenLine(LogLevel::warn, "x\ny", {.tool = "whois"});
  ASSERT_TRUE(out.ends_with('\n'));
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  const boost::json::value v = boost::json::parse(out);
  EXPECT_TRUE(std::regex_match(std::string(v.at("time").as_string()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")))
      << out;
  EXPECT_EQ(v.at("level").as_string(), "warn");
  EXPECT_EQ(v.at("msg").as_string(), "x\ny");
  EXPECT_EQ(v.at("tool").as_string(), "whois");
}

TEST_F(LogOptionsTest, InfoTextIsTodaysLineWhateverTheLevel) {
  // The level and fields never show in text: a warn line reads as it always did.
  for (LogLevel l : {LogLevel::info, LogLevel::warn, LogLevel::error}) {
    setLogOptions({LogLevel::info, LogFormat::text});
    const std::string out = writtenLine(l, "refused /mcp request", {.method = "POST", .status = 403});
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d refused /mcp request\n)")))
        << out;
  }
}

}  // namespace
}  // namespace velloran::core
