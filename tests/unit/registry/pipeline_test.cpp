// The tool-call pipeline over a small registry of scripted tools: what the
// client sees, what is logged and what is counted.
#include "registry/pipeline.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <mutex>

#include "../mcp/fixtures.hpp"
#include "args/errors.hpp"
#include "args/validation.hpp"
#include "callctx/values.hpp"
#include "core/crypto.hpp"
#include "response/response.hpp"
#include "toolmetrics/toolmetrics.hpp"
#include "upstream/errors.hpp"

namespace velloran::registry {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;
using ::testing::Not;

// A tool whose behaviour is chosen by its "mode" argument.
class ScriptedTool final : public tools::Tool {
 public:
  // The counter belongs to the fixture and is held by reference, so the tools of one test add to
  // the same number and must not be called after the fixture is gone.
  ScriptedTool(std::string name, std::atomic<int>& calls) : calls_(calls) {
    def_.name = std::move(name);
    def_.inputSchema =
        json::parse(R"({"type":"object","properties":{"domain":{"type":"string"},"mode":{"type":"string"}},"required":["domain"]})")
            .as_object();
  }
  // Failures leave by three roads, which the pipeline treats differently: an exception, a returned
  // core::Error, and a finished error result made by response::Error. An unknown mode falls
  // through to the success at the end.
  core::Result<mcp::CallToolResult> Handle(const core::Context&, const mcp::CallToolRequest& req) override {
    // Counted before the mode is looked at, so a call that throws counts as well and an unchanged
    // number proves that the tool was not reached.
    ++calls_;
    const auto* args = req.arguments.if_object();
    const auto* m = args ? args->if_contains("mode") : nullptr;
    // A missing mode, one that is no string, or arguments that are no object all mean "ok".
    const std::string mode = m && m->is_string() ? std::string(m->get_string()) : "ok";
    if (mode == "throw") throw std::runtime_error("boom");
    if (mode == "backslashes") return mcp::CallToolResult::text(std::string(3000, '\\'));  // 6000 bytes written
    if (mode == "syntax") return core::Wrap("failed to parse tool input", args::errInvalidInput());
    if (mode == "required") return core::Wrap("validation failed", args::NewRequiredError("domain"));
    if (mode == "own_check") return core::Error::New("something odd", core::Category::BadArguments);
    if (mode == "5xx") return core::Error::Of(upstream::HTTPStatusError{503, "503 Service Unavailable"});
    if (mode == "refused") {
      return response::Error(core::Wrap("failed", core::Error::Of(upstream::UnauthorizedError{"denied"})));
    }
    if (mode == "monthly") {
      return response::Error(core::Error::Of(upstream::TooManyRequestsError{.Message = "quota", .Bucket = "month"}));
    }
    // The name holds a zero-width space (U+200B) and angle brackets, to show that the first is
    // removed and the second are escaped on the way to the client.
    return response::JSON("velloranapi", json::parse(R"({"name":"a\u200bb<c>"})"));
  }
  const mcp::ToolDefinition& definition() const override { return def_; }

 private:
  std::atomic<int>& calls_;
  mcp::ToolDefinition def_;
};

// Runs calls through a real server built over four scripted tools. The sink is set in SetUp, then
// a test calls build once, then call as often as it likes; lines() and errorCount() show what was
// logged and counted.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override { logger_.setSinkForTest([this](std::string_view l) { addLine(l); }); }

  // Adds rows to table_ without emptying it, so a second build in the same test would register the
  // names twice.
  void build(bool hosted, std::vector<std::string> disabled = {}, long long maxResultBytes = 8ll << 20) {
    cfg_.MaxResultBytes = maxResultBytes;
    for (const char* name : {"whois", "account_balance", "bulk_dns_lookup", "tool_search"}) {
      // `name` points to a string literal, so the lambda may keep the bare pointer after the loop
      // has moved on.
      table_.push_back({name, [this, name](const RegistryDeps&) -> core::Result<ToolPtr> {
                          return ToolPtr(std::make_shared<ScriptedTool>(name, calls_));
                        }});
    }
    cfg_.Version = "1.16.1";
    cfg_.DisabledTools = std::move(disabled);
    // One logger serves as both server and process log, so the two streams land in lines_ in the
    // order they were written.
    auto setup = setupToolsImplForTest(cfg_, hosted, RegistryEnv{table_, defaultSeams(), &logger_, &logger_});
    ASSERT_TRUE(setup.ok()) << setup.error().text();
    server_ = setup->server;
    // Drops what setup logged, so that a test which compares the complete list sees the lines of
    // its own calls.
    lines_.clear();
  }

  // `args` is raw JSON pasted into the message, which lets a test send any argument shape. The
  // fixed id 7 is the source of the "[ID: 7]" prefix in the expected log lines.
  json::value call(std::string_view tool, std::string_view args, const core::Context& ctx = core::Context::background()) {
    const std::string msg = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":")" + std::string(tool) +
                            R"(","arguments":)" + std::string(args) + "}}";
    const auto out = mcp::testing::roundTrip(*server_, msg, ctx);
    EXPECT_EQ(out.size(), 1u);
    // roundTrip marks the server's answer with "reply: "; the JSON starts after those seven
    // characters.
    return json::parse(out.at(0).substr(std::string("reply: ").size()));
  }

  std::string text(const json::value& reply, std::size_t item = 0) {
    return std::string(reply.at("result").at("content").at(item).at("text").as_string());
  }

  // Returns a copy taken under the lock, since the sink may append from another thread while the
  // caller reads.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // The metrics are shared by the whole process and keep counts from earlier tests, so callers
  // compare a value from before the call with one from after it. A pair not counted yet has no row
  // and reads as 0.
  static std::uint64_t errorCount(std::string_view tool, std::string_view cause) {
    for (const auto& s : toolmetrics::tools().ErrorSnapshot()) {
      if (s.Tool == tool && s.Cause == cause) return s.Count;
    }
    return 0;
  }

  void addLine(std::string_view l) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(l);
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
  core::Logger logger_;
  std::atomic<int> calls_{0};
  std::vector<RegistryEntry> table_;
  ToolsConfig cfg_;
  std::shared_ptr<mcp::Server> server_;
};

TEST_F(PipelineTest, SuccessIsCleanedMarkedAndLogged) {
  build(false);
  const auto reply = call("whois", R"({"domain":"a.com"})");
  EXPECT_EQ(text(reply), R"({"velloranapi_response":{"name":"ab\u003cc\u003e"}})");
  EXPECT_EQ(reply.at("result").at("_meta").at("untrusted"), true);
  EXPECT_FALSE(reply.at("result").as_object().contains("isError"));
  // ElementsAre compares the complete list in order, so an added, lost or moved log line fails
  // here. Without a token the fingerprint is written as "-".
  EXPECT_THAT(lines(), ::testing::ElementsAre(
                           "[ID: 7] Request received: tools/call", R"([ID: 7] Tool called "whois" (1 arg(s)))",
                           "[ID: 7] Self-hosted mode: Using server token", R"([ID: 7] Tool "whois" executed successfully)",
                           R"(telemetry event=tool_success tool="whois" token_fp=-)",
                           "[ID: 7] Request tools/call completed successfully"));

  const auto balance = call("account_balance", R"({"domain":"a.com"})");
  EXPECT_FALSE(balance.at("result").as_object().contains("_meta"));  // exempt from the untrusted mark
}

TEST_F(PipelineTest, ACrashIsAProtocolErrorCountedAsInternal) {
  build(false);
  const auto before = errorCount("whois", "internal");
  const auto reply = call("whois", R"({"domain":"a.com","mode":"throw"})");
  // A thrown exception ends in the JSON-RPC `error` member with the internal error code, not in a
  // result with isError.
  EXPECT_EQ(reply.at("error").at("code"), -32603);
  EXPECT_EQ(reply.at("error").at("message"), R"(a critical error occurred while calling the "whois" tool: boom)");
  EXPECT_EQ(errorCount("whois", "internal"), before + 1);
  const auto log = lines();
  // The lines about the crash carry "?" in place of the request id 7.
  EXPECT_THAT(log, ::testing::Contains(R"([ID: ?] Tool called "whois". Error: a critical error occurred while calling the "whois" tool: boom)"));
  EXPECT_THAT(log, ::testing::Contains(HasSubstr("[ID: ?] Stack trace: ")));
  EXPECT_THAT(log, ::testing::Contains(R"(telemetry event=tool_error tool="whois" cause=internal token_fp=-)"));
}

// Result texts with blank lines and stack traces stay one log line each.
TEST_F(PipelineTest, EachEventIsOneLogLine) {
  build(false);
  call("whois", R"({"mode":"required"})");
  call("whois", R"({"domain":"a.com","mode":"throw"})");
  const auto log = lines();
  // These are raw strings, so each `\n` in them is a backslash and the letter n: the line breaks
  // must reach the log in escaped form.
  EXPECT_THAT(log, ::testing::Contains(::testing::StartsWith(
                       R"([ID: 7] Tool "whois" failed: [validation failed: "domain" is required and cannot be empty)"
                       R"(\n\nA correctly formed call looks like this (the values are examples):\n{"name":"whois")")));
  EXPECT_THAT(log, ::testing::Contains(::testing::StartsWith(R"([ID: ?] Stack trace: \n)")));
  for (const std::string& l : log) {
    EXPECT_EQ(l.find_first_of("\r\n"), std::string::npos) << l;
  }
}

// The three modes return different errors: a wrapped errInvalidInput, a wrapped required-field
// error and a plain error with the category BadArguments. The client gets the same shape for all
// of them, an error result with a cause and an example call.
TEST_F(PipelineTest, ArgumentErrorsBecomeResultsWithAnExample) {
  build(false);
  for (const char* mode : {"syntax", "required", "own_check"}) {
    SCOPED_TRACE(mode);
    const auto before = errorCount("whois", "bad_arguments");
    const auto reply = call("whois", std::string(R"({"domain":"a.com","mode":")") + mode + "\"}");
    // Without a `result` member the at() calls below would throw, so the test stops here and
    // prints the reply.
    ASSERT_TRUE(reply.as_object().contains("result")) << json::serialize(reply);
    EXPECT_EQ(reply.at("result").at("isError"), true);
    EXPECT_EQ(reply.at("result").at("_meta").at("errorCause"), "bad_arguments");
    // The example holds `domain` alone because the scripted schema requires that one and leaves
    // `mode` optional.
    EXPECT_THAT(text(reply), HasSubstr("\n\nA correctly formed call looks like this (the values are examples):\n"
                                       R"({"name":"whois","arguments":{"domain":"example.com"}})"));
    EXPECT_EQ(errorCount("whois", "bad_arguments"), before + 1);  // counted once, by the after-call hook
  }
  EXPECT_THAT(text(call("whois", R"({"mode":"required"})")),
              ::testing::StartsWith(R"(validation failed: "domain" is required and cannot be empty)"));

  const auto upstream = call("whois", R"({"domain":"a.com","mode":"5xx"})");
  EXPECT_EQ(upstream.at("error").at("code"), -32603);  // not an argument problem
}

TEST_F(PipelineTest, RefusedCallsGetTheProductNotice) {
  build(false);
  auto reply = call("whois", R"({"domain":"a.com","mode":"refused"})");
  // The first item is the tool's own error text and the second is the notice; size 2 is asserted
  // before item 1 is read.
  ASSERT_EQ(reply.at("result").at("content").as_array().size(), 2u);
  EXPECT_EQ(text(reply, 1),
            "This tool uses Registry Lookup API credits. If the account has none left, that explains this refusal: "
            "`account_balance` shows each product's credits and spends none. If `account_balance` is refused too, "
            "the cause is the API key or an IP allowlist, not credits.");
  EXPECT_FALSE(reply.at("result").at("_meta").as_object().contains("untrusted"));
  EXPECT_THAT(lines(), ::testing::Contains(R"(telemetry event=tool_error tool="whois" cause=upstream_refused token_fp=-)"));

  // A tool without a product gets none.
  EXPECT_EQ(call("tool_search", R"({"domain":"a.com","mode":"refused"})").at("result").at("content").as_array().size(), 1u);
}

TEST_F(PipelineTest, ShortNoticeWhenBalanceToolIsDisabled) {
  build(false, {"account_balance"});
  const auto reply = call("whois", R"({"domain":"a.com","mode":"refused"})");
  // With the balance tool off the notice must not send the reader to it, so the text ends after
  // the first explanation.
  EXPECT_EQ(text(reply, 1), "This tool uses Registry Lookup API credits. If the account has none left, that explains this refusal.");
}

TEST_F(PipelineTest, SpendCapRefusesBeforeTheTool) {
  build(false);
  // Left without its closing bracket, so that each call below can end the list and add its own
  // `confirm`.
  std::string many = R"({"domain_names":[)";
  // Writes "d0.com" to "d149.com", 150 names, with a comma before each but the first.
  for (int i = 0; i < 150; ++i) many += (i ? ",\"d" : "\"d") + std::to_string(i) + ".com\"";
  const int before = calls_;
  auto reply = call("bulk_dns_lookup", many + "]}");
  // The unchanged counter shows that the cap answered in front of the tool, so nothing was spent.
  EXPECT_EQ(calls_, before);
  EXPECT_EQ(reply.at("result").at("_meta").at("errorCause"), "bad_arguments");
  EXPECT_THAT(text(reply), HasSubstr("It could spend up to 150 credits (1 for each of the 150 entries in `domain_names`)"));
  reply = call("bulk_dns_lookup", many + R"(],"confirm":"true"})");
  EXPECT_EQ(calls_, before);  // the text "true" is no confirmation
  reply = call("bulk_dns_lookup", many + R"(],"confirm":true,"domain":"x"})");
  // The JSON boolean true lets the same 150 entries through, and the tool runs exactly once.
  EXPECT_EQ(calls_, before + 1);
}

TEST_F(PipelineTest, NeutralWordingForSomeFamilies) {
  build(false);
  const auto plain = call("whois", R"({"domain":"a.com","mode":"monthly"})");
  EXPECT_THAT(text(plain), HasSubstr("You've reached your monthly credit limit"));
  // The client family travels in the context, not in the message: the same arguments get another
  // wording.
  const auto ctx = callctx::WithClientFamily(core::Context::background(), "codex");
  const auto neutral = call("whois", R"({"domain":"a.com","mode":"monthly"})", ctx);
  EXPECT_THAT(text(neutral), HasSubstr("This account has reached its monthly credit limit for this product."));
}

TEST_F(PipelineTest, HostedFingerprintsNeverTheKey) {
  build(true);
  const std::string key = "vk-live-0123456789abcdef";
  const auto ctx = callctx::WithToken(core::Context::background(), key);
  call("whois", R"({"domain":"a.com"})", ctx);
  // The log identifies a key by the first 12 hex digits of its SHA-256, which lets calls be
  // matched without showing the key.
  const std::string fp = core::sha256Hex(key).substr(0, 12);
  const auto log = lines();
  EXPECT_THAT(log, ::testing::Contains(R"(telemetry event=tool_success tool="whois" token_fp=)" + fp));
  EXPECT_THAT(log, ::testing::Contains(HasSubstr("Hosted mode: Using request-specific token")));
  // Looks for the part after the prefix, so a line that shows a shortened form with all of that
  // part would fail too.
  for (const auto& l : log) EXPECT_THAT(l, Not(HasSubstr("0123456789abcdef")));

  lines_.clear();
  call("whois", R"({"domain":"a.com"})");
  // A hosted server without a token in the context says so in the log instead of reporting the
  // server's own token.
  EXPECT_THAT(lines(), ::testing::Contains("[ID: 7] Hosted mode: No token found in request context"));
}

TEST_F(PipelineTest, InitializeAndDiscoverTelemetry) {
  build(true);
  const std::string key = "vk-live-0123456789abcdef";
  const auto ctx = callctx::WithToken(core::Context::background(), key);
  const std::string longName(100, 'n');
  // The client name has 100 characters and must be cut to 64. The version contains the caller's
  // own key, which must be replaced even though it arrives in a field that the client fills
  // freely.
  mcp::testing::roundTrip(*server_,
                          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":")" +
                              longName + R"(","version":"my )" + key + R"("}}})",
                          ctx);
  const std::string fp = core::sha256Hex(key).substr(0, 12);
  EXPECT_THAT(lines(), ::testing::Contains("telemetry event=initialize client_name=\"" + std::string(64, 'n') +
                                           "\" client_version=\"my [REDACTED]\" token_fp=" + fp));
  lines_.clear();
  // The modern era has no initialize request, so server/discover is what triggers the same
  // telemetry event.
  mcp::testing::roundTrip(*server_, mcp::testing::modern("2", "server/discover"));
  EXPECT_THAT(lines(), ::testing::Contains(R"(telemetry event=initialize client_name="c" client_version="2" token_fp=-)"));
  lines_.clear();
  mcp::testing::roundTrip(*server_, R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{}}})");
  // The expected text contains `)"`, which would end a plain raw string early; hence the delimiter
  // x.
  EXPECT_THAT(lines(), ::testing::Contains(R"x(telemetry event=initialize client_name="(none)" client_version="" token_fp=-)x"));
}

TEST_F(PipelineTest, ResultsTooLargeForTheClientBecomeAnErrorResult) {
  // The limit of 5000 lies between the 3000 bytes of the text and the 6000 it takes once escaped,
  // so a check on the unescaped size would let the result pass.
  build(false, {}, 5000);
  const auto before = errorCount("whois", "result_too_large");
  const auto reply = call("whois", R"({"domain":"a.com","mode":"backslashes"})");  // 3000 bytes that write as 6000
  EXPECT_EQ(reply.at("result").at("isError"), true);
  EXPECT_EQ(reply.at("result").at("_meta").at("errorCause"), "result_too_large");
  // Matching just "61" leaves the last two digits open: the JSON around the text may take from 100
  // to 199 bytes.
  EXPECT_THAT(text(reply), ::testing::StartsWith(R"(The result of "whois" is 61)"));  // 6000 and the frame
  EXPECT_THAT(text(reply), HasSubstr("more than the 5000 bytes this server sends in one answer"));
  EXPECT_THAT(text(reply), HasSubstr("Ask for less: a smaller page"));
  EXPECT_EQ(errorCount("whois", "result_too_large"), before + 1);
  for (const auto& l : lines()) EXPECT_EQ(l.find('\n'), std::string::npos) << "one event, one line";
  EXPECT_THAT(lines(), ::testing::Contains(HasSubstr("bytes is over the limit of 5000 bytes")));

  // Below the limit nothing changes.
  EXPECT_FALSE(call("whois", R"({"domain":"a.com"})").at("result").as_object().contains("isError"));
}

// A run counts as part of the key from 8 bytes on. In the third case the first seven letters stay,
// since the eighth byte is "a" and not "h", and the 11 bytes after them are replaced.
TEST(RedactKey, CutKeysAreHiddenToo) {
  const std::string key = "abcdefghijklmnop";
  const struct {
    std::string in, want;
  } cases[] = {
      {"x abcdefghijklmnop y", "x [REDACTED] y"},
      {"x abcdefghZZ", "x [REDACTED]ZZ"},            // cut short, still 8 bytes
      {"abcdefgabcdefghijk", "abcdefg[REDACTED]"},  // the search goes on one byte after a start
      {"abcdefghijklmnopabcdefgh!", "[REDACTED]!"},  // touching runs merge
      {"abcdefg", "abcdefg"},                        // under 8 bytes of the key
  };
  for (const auto& c : cases) EXPECT_EQ(redactKey(c.in, key), c.want) << c.in;
  // A key below 8 bytes is not searched for at all; otherwise a common word such as "short" would
  // vanish from ordinary text.
  EXPECT_EQ(redactKey("short key here", "short"), "short key here");
}

}  // namespace
}  // namespace velloran::registry
