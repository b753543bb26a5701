// The process log writes one line per event, whatever the message holds.
#include "core/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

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

}  // namespace
}  // namespace velloran::core
