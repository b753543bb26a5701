// The stdio transport over pipes: framing, bad input, concurrency,
// cancellation and the ways serving ends.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <cstdlib>

#include "fixtures.hpp"
#include "mcp/stdio.hpp"

namespace velloran::mcp {
namespace {

using testing::definition;
using testing::modern;
using namespace std::chrono_literals;

core::Result<CallToolResult> textResult(std::string s) { return CallToolResult::text(std::move(s)); }

// Pipes in both directions and serveStdio on its own thread.
class StdioHarness {
 public:
  explicit StdioHarness(std::shared_ptr<const Server> server, StdioOptions opts = {},
                        core::Context ctx = core::Context::background()) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    toServer_ = in[1];
    fromServer_ = out[0];
    opts.inFd = in[0];
    opts.outFd = out[1];
    serverIn_ = in[0];
    serverOut_ = out[1];
    done_ = std::async(std::launch::async, [server, opts, ctx] { return serveStdio(server, ctx, opts); });
  }
  ~StdioHarness() {
    closeInput();
    if (done_.valid()) (void)wait();
    closeOutput();
  }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(toServer_, bytes.data(), bytes.size());
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  std::string readLine() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char chunk[4096];
      const ssize_t n = ::read(fromServer_, chunk, sizeof chunk);
      if (n <= 0) return "<eof>";
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // finished(): serving ended within `limit` (a guard against a hang, not a
  // measurement).
  bool finished(std::chrono::seconds limit = 30s) { return done_.wait_for(limit) == std::future_status::ready; }

  void closeInput() {
    if (toServer_ >= 0) ::close(toServer_);
    toServer_ = -1;
  }
  void closeOutput() {
    if (fromServer_ >= 0) ::close(fromServer_);
    fromServer_ = -1;
  }
  // wait(): serving's result; then the server's ends of the pipes close, so
  // readLine() sees the end of the output.
  core::Error wait() {
    core::Error err = done_.get();
    ::close(serverIn_);
    ::close(serverOut_);
    return err;
  }

 private:
  int toServer_ = -1, fromServer_ = -1, serverIn_ = -1, serverOut_ = -1;
  std::string buf_;
  std::future<core::Error> done_;
};

std::string ping(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})"; }
std::string pong(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})"; }
std::string call(std::string_view id, std::string_view tool, std::string_view extra = "") {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"tools/call","params":{"name":")" +
         std::string(tool) + "\"" + std::string(extra) + "}}\n";
}

TEST(Stdio, FramingAndBadInputKeepServing) {
  auto server = std::make_shared<Server>("srv", "1");
  StdioOptions opts;
  opts.maxLineBytes = 64;
  StdioHarness h(server, opts);
  h.send(ping(1) + "\r\n\n   \n");
  h.send("not json\n[]\n");
  h.send(std::string(200, 'x') + "\n");                   // too long, within one read
  h.send(std::string(100000, ' ') + ping(2) + "\n");    // too long, across reads
  h.send(ping(3));                                      // the last line has no newline
  h.closeInput();

  const std::string tooLong =
      R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: a message line may hold at most 64 bytes"}})";
  const std::vector<std::string> want = {
      pong(1),
      R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: syntax error"}})",
      R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: batch requests are not supported"}})",
      tooLong,
      tooLong,
      pong(3),
  };
  for (const auto& line : want) EXPECT_EQ(h.readLine(), line);
  EXPECT_FALSE(h.wait());
  EXPECT_EQ(h.readLine(), "<eof>");
}

TEST(Stdio, ToolCallsRunConcurrently) {
  auto server = std::make_shared<Server>("srv", "1");
  std::promise<void> opened;
  std::shared_future<void> gate = opened.get_future().share();
  ASSERT_FALSE(server->addTool(definition("waits"), [gate](const core::Context&, const CallToolRequest&) {
    gate.wait();  // until the second call has run
    return textResult("second");
  }));
  ASSERT_FALSE(server->addTool(definition("opens"), [&opened](const core::Context&, const CallToolRequest&) {
    opened.set_value();
    return textResult("first");
  }));
  StdioHarness h(server);
  // The first call can only finish once the second has run: run one at a
  // time, they would never answer.
  h.send(call("1", "waits") + call("2", "opens"));
  std::set<std::string> answers{h.readLine(), h.readLine()};
  EXPECT_EQ(answers, (std::set<std::string>{
                         R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"second"}]}})",
                         R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"first"}]}})"}));
}

// A tool that runs until its context ends and tells the test when it
// started and when it saw the cancellation.
struct BlockingTool {
  std::promise<void> started;
  std::promise<void> cancelled;

  ToolHandler handler() {
    return [this](const core::Context& ctx, const CallToolRequest&) {
      started.set_value();
      while (!ctx.done()) (void)ctx.sleepFor(std::chrono::hours(1));
      cancelled.set_value();
      return textResult("too late");
    };
  }
};

TEST(Stdio, CancelledCallGetsNoAnswer) {
  auto server = std::make_shared<Server>("srv", "1");
  BlockingTool tool;
  ASSERT_FALSE(server->addTool(definition("block"), tool.handler()));
  StdioHarness h(server);
  h.send(call(R"("job-7")", "block"));
  tool.started.get_future().wait();
  h.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"job-7","reason":"user"}})" "\n");
  tool.cancelled.get_future().wait();
  h.send(ping(8) + "\n");
  EXPECT_EQ(h.readLine(), pong(8)) << "the cancelled call must not be answered";
}

TEST(Stdio, EndOfInputAbandonsRunningCalls) {
  auto server = std::make_shared<Server>("srv", "1");
  BlockingTool tool;
  ASSERT_FALSE(server->addTool(definition("block"), tool.handler()));
  StdioHarness h(server);
  h.send(call("1", "block"));
  tool.started.get_future().wait();
  h.closeInput();
  EXPECT_FALSE(h.wait());
  tool.cancelled.get_future().wait();  // the running call was cancelled
  EXPECT_EQ(h.readLine(), "<eof>");
}

TEST(Stdio, CancelledContextEndsServing) {
  auto server = std::make_shared<Server>("srv", "1");
  auto [ctx, cancel] = core::Context::background().withCancel();
  StdioHarness h(server, {}, ctx);
  h.send(ping(1) + "\n");
  EXPECT_EQ(h.readLine(), pong(1));
  cancel();
  EXPECT_FALSE(h.wait());
}

TEST(Stdio, ClosedOutputEndsServing) {
  auto server = std::make_shared<Server>("srv", "1");
  StdioHarness h(server);
  h.closeOutput();
  h.send(ping(1) + "\n");
  EXPECT_FALSE(h.wait()) << "a client that went away is not an error";
}

TEST(Stdio, ProgressPrecedesTheAnswer) {
  auto server = std::make_shared<Server>("srv", "1");
  ASSERT_FALSE(server->addTool(definition("bulk"), [](const core::Context&, const CallToolRequest& req) {
    req.progress->report(1, 2, "one of two");
    return textResult("done");
  }));
  StdioHarness h(server);
  h.send(call("5", "bulk", R"(,"_meta":{"progressToken":5})"));
  EXPECT_EQ(h.readLine(),
            R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":5,"progress":1,"total":2,"message":"one of two"}})");
  EXPECT_EQ(h.readLine(), R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"done"}]}})");
}

TEST(Stdio, OpenSubscriptionsHoldNoWorker) {
  auto server = std::make_shared<Server>("srv", "1");
  ASSERT_FALSE(server->addTool(definition("echo"), [](const core::Context&, const CallToolRequest&) {
    return textResult("at once");
  }));
  StdioOptions opts;
  opts.maxWorkers = 4;
  StdioHarness h(server, opts);
  std::string listens;
  for (int i = 0; i < 100; ++i) {
    listens += modern(std::to_string(1000 + i), "subscriptions/listen", R"("notifications":{"toolsListChanged":true})") + "\n";
  }
  h.send(listens);
  h.send(call("1", "echo"));
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(h.readLine(), R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":)" +
                                std::to_string(1000 + i) + R"(},"notifications":{"toolsListChanged":true}}})");
  }
  EXPECT_EQ(h.readLine(), R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"at once"}]}})");
}

TEST(Stdio, ClientThatStopsReadingCannotHoldTheProcess) {
  auto server = std::make_shared<Server>("srv", "1");
  std::atomic<int> answered{0};
  ASSERT_FALSE(server->addTool(definition("big"), [&answered](const core::Context&, const CallToolRequest&) {
    ++answered;
    return textResult(std::string(1 << 20, 'x'));  // far more than a pipe holds
  }));
  StdioOptions opts;
  opts.shutdownDeadline = 1s;  // all of it is spent waiting for the client to read
  StdioHarness h(server, opts);
  h.send(call("1", "big") + call("2", "big") + call("3", "big"));
  while (answered.load() < 3) std::this_thread::sleep_for(1ms);
  // One answer is read; the next one fills the pipe and the client reads no more.
  EXPECT_EQ(h.readLine().substr(0, 17), R"({"jsonrpc":"2.0",)");
  h.send(ping(4) + "\n");  // answered on the reader thread while the output is stuck
  h.closeInput();
  const bool ended = h.finished();
  if (!ended) h.closeOutput();  // let a hung server go before failing
  ASSERT_TRUE(ended) << "the end of input must end serving although the output is stuck";
  const core::Error err = h.wait();
  EXPECT_FALSE(err) << err.text();
}

// The call's worker is left running; main then ends the process without
// joining it, so the case runs in a child process that ends the same way.
TEST(Stdio, CallThatIgnoresCancellationEndsServingAtTheDeadline) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto server = std::make_shared<Server>("srv", "1");
        std::promise<void> started;
        std::promise<void> never;
        std::shared_future<void> released = never.get_future().share();
        if (server->addTool(definition("stuck"), [&started, released](const core::Context&, const CallToolRequest&) {
              started.set_value();
              released.wait();  // deaf to its context
              return textResult("late");
            }))
          std::_Exit(1);
        StdioOptions opts;
        opts.shutdownDeadline = 100ms;
        int failed = 0;
        {
          StdioHarness h(server, opts);
          h.send(call("1", "stuck"));
          started.get_future().wait();
          h.closeInput();
          if (!core::is(h.wait(), errWorkersStillRunning())) failed |= 2;
          if (h.readLine() != "<eof>") failed |= 4;  // nothing is written after the way out
        }
        std::_Exit(failed);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velloran::mcp
