// Runs the built binary with flags and environment and checks what an
// operator sees: the exit status and standard error.
#include <gtest/gtest.h>

#include "support/subprocess.hpp"

namespace velloran::app {
namespace {

// The path comes from the build as a macro.
constexpr const char* kBinary = VELLORAN_MCP_BINARY;
// The token for the rows that set one. The loop looks for it in the standard error of every row,
// so no message may print it.
constexpr const char* kKey = "vk-test-4f1d2c9a8b7e";

// One start of the binary and what must come of it.
struct Case {
  const char* name;
  std::vector<std::string> args;
  // The whole environment of the child: runProcess adds nothing, so a token set in the shell that
  // runs the tests cannot change a result.
  std::map<std::string, std::string> env;
  // 1 when the settings are refused, 0 when the server starts and then finds its input at an end.
  int wantStatus;
  // Matched anywhere in the output. A closing newline in the text also fixes where the message
  // ends, so "abc" could not be followed by more words.
  const char* wantStderr;  // a line standard error must contain
};

TEST(Binary, StartUpOutcomes) {
  // Some rows give two settings to show which one counts: without a key, the key error is reported
  // and not the bad cache size. In the row with blanks around the encryption key, the value has 35
  // characters but only 31 without the blanks, and is refused as shorter than 32, so blanks do not
  // count. The key with a leading dash also has 31 characters; the length error shows that it was
  // read as a value and not as a flag.
  const Case cases[] = {
      {"no key", {}, {}, 1, "Error: API key token environment variable is required but was not set\n"},
      {"no key, bad cache size too", {}, {{"VELLORANAPI_CACHE_SIZE_MB", "abc"}}, 1,
       "Error: API key token environment variable is required but was not set\n"},
      {"cache size abc", {}, {{"VELLORANAPI_TOKEN", kKey}, {"VELLORANAPI_CACHE_SIZE_MB", "abc"}}, 1,
       "Error: invalid cache size: abc\n"},
      {"branded key", {"--branding=acme"}, {{"ACME_TOKEN", kKey}, {"ACME_CACHE_SIZE_MB", "x1"}}, 1,
       "Error: invalid cache size: x1\n"},
      {"timeout flag syntax", {"--timeout", "30"}, {{"VELLORANAPI_TOKEN", kKey}}, 1,
       "Error: invalid argument \"30\" for \"--timeout\" flag: time: missing unit in duration \"30\"\n"},
      {"timeout variable", {}, {{"VELLORANAPI_TOKEN", kKey}, {"VELLORANAPI_TIMEOUT", "30"}}, 1,
       "Error: invalid timeout duration: time: missing unit in duration \"30\"\n"},
      {"hosted without http", {"--hosted"}, {{"VELLORANAPI_TOKEN", kKey}}, 1,
       "Warning: API token provided but will be ignored in hosted mode"},
      {"open clients maybe", {}, {{"VELLORANAPI_TOKEN", kKey}, {"VELLORANAPI_OAUTH2_OPEN_CLIENTS", "maybe"}}, 1,
       "Error: invalid VELLORANAPI_OAUTH2_OPEN_CLIENTS value \"maybe\" (expected true/false)\n"},
      {"rate inf", {}, {{"VELLORANAPI_TOKEN", kKey}, {"VELLORANAPI_UPSTREAM_RATE_PER_SEC", "inf"}}, 1,
       "Error: invalid upstream rate per second: inf (must be a finite number)\n"},
      {"burst -2", {}, {{"VELLORANAPI_TOKEN", kKey}, {"VELLORANAPI_UPSTREAM_BURST", "-2"}}, 1,
       "Error: invalid upstream burst: -2 (must not be negative)\n"},
      {"oauth2 key too short",
       {"--http", "--hosted", "--oauth2", "--oauth2-issuer", "https://mcp.example.com",
        "--oauth2-encryption-key", "  0123456789012345678901234567890  "},
       {}, 1, "Error: validate oauth2 config: oauth2 encryption key must be at least 32 characters"},
      {"unknown flag", {"--verbose"}, {{"VELLORANAPI_TOKEN", kKey}}, 1, "Error: unknown flag: --verbose\n"},
      {"encryption key with a leading dash is taken as the value",
       {"--http", "--hosted", "--oauth2", "--oauth2-issuer", "https://mcp.example.com", "--oauth2-encryption-key",
        "-Abc-56789012345678901234567890"},
       {}, 1, "Error: validate oauth2 config: oauth2 encryption key must be at least 32 characters"},
      // Settings that start the server: serving ends with status 0 when input ends.
      {"cache size 12abc", {}, {{"VELLORANAPI_TOKEN", kKey}, {"VELLORANAPI_CACHE_SIZE_MB", "12abc"}}, 0,
       "Added tool: \"whois\" (loaded, defer-loading off)"},
      {"defer loading TRUE is not true", {}, {{"VELLORANAPI_TOKEN", kKey}, {"VELLORANAPI_DEFER_LOADING", "TRUE"}}, 0,
       "(loaded, defer-loading off)"},
      {"defer loading 1, every tool deferred", {},
       {{"VELLORANAPI_TOKEN", kKey}, {"VELLORANAPI_DEFER_LOADING", "1"}, {"VELLORANAPI_HERO_TOOLS", "__none__"}}, 0,
       "Added tool: \"whois\" (deferred, on-demand via tool_search)"},
      {"hero variable ignored when the flag is given", {"--defer-loading", "--hero-tools="},
       {{"VELLORANAPI_TOKEN", kKey}, {"VELLORANAPI_HERO_TOOLS", "nope"}}, 0, "Added tool: \"tool_search\""},
      {"open clients OFF", {}, {{"VELLORANAPI_TOKEN", kKey}, {"VELLORANAPI_OAUTH2_OPEN_CLIENTS", "OFF"}}, 0,
       "Added tool: \"whois\""},
      {"timeout flag wins over a bad variable", {"--timeout=5s"},
       {{"VELLORANAPI_TOKEN", kKey}, {"VELLORANAPI_TIMEOUT", "30"}}, 0, "Added tool: \"whois\""},
      {"a value flag takes a value that looks like a flag", {"--disabled-tools", "--http"},
       {{"VELLORANAPI_TOKEN", kKey}}, 0, "Added tool: \"whois\""},
      {"a flag given twice: the last value wins", {"--disabled-tools", "nothing", "--disabled-tools=whois"},
       {{"VELLORANAPI_TOKEN", kKey}}, 0, "Skipping disabled tool: \"whois\""},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since all rows share the same checks.
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{kBinary};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // With no input given, standard input is closed at once, which ends a server that started. One
    // that kept running would be killed after the default 20 seconds and fail with status 137.
    const auto r = testing::runProcess(argv, c.env);
    // The checks do not stop at a failure, so one run reports every row that went wrong.
    EXPECT_EQ(r.status, c.wantStatus) << r.err;
    EXPECT_NE(r.err.find(c.wantStderr), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kKey), std::string::npos) << "the API key leaked: " << r.err;
    // The digits without the blanks around them, so that the key is found whether it is printed
    // trimmed or as given.
    EXPECT_EQ(r.err.find("0123456789012345678901234567890"), std::string::npos) << r.err;
    // The start of the dashed key is enough to catch a message that prints only part of it.
    EXPECT_EQ(r.err.find("-Abc-5678"), std::string::npos) << r.err;
  }
}

TEST(Binary, HelpAndVersion) {
  // The environment is empty, yet the status is 0: the version is printed without asking for the
  // key that a normal start requires.
  auto r = testing::runProcess({kBinary, "--version"}, {});
  EXPECT_EQ(r.status, 0);
  // Compared as a whole, so any extra output fails, and the text here has to change together with
  // the program's version.
  EXPECT_EQ(r.out, "velloranapi-mcp version 1.16.1\n");
  r = testing::runProcess({kBinary, "-v"}, {});
  EXPECT_EQ(r.out, "velloranapi-mcp version 1.16.1\n");

  // Help is checked by fragments, which leaves the other flags free to change.
  r = testing::runProcess({kBinary, "-h"}, {});
  EXPECT_EQ(r.status, 0);
  // The leading spaces are part of the match and fix the column of a flag.
  EXPECT_NE(r.out.find("      --api-base-url string"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Custom API base URL (https://www.velloranapi.com)"), std::string::npos);
  EXPECT_NE(r.out.find("(default \"whois,domain_info,threat_intelligence\")"), std::string::npos);
  // Left out of the help but still accepted: StartUpOutcomes passes both this flag and the next.
  EXPECT_EQ(r.out.find("--branding"), std::string::npos);  // hidden
  EXPECT_EQ(r.out.find("--hosted"), std::string::npos);    // hidden
}

}  // namespace
}  // namespace velloran::app
