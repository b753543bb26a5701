// MCP over stateless streamable HTTP: the status rules of both eras, JSON and
// event-stream answers, progress, held subscriptions and shutdown.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "core/strings.hpp"
#include "fixtures.hpp"
#include "mcp/sink.hpp"
#include "mcp/streamable_http.hpp"

namespace velloran::mcp {
namespace {

using namespace std::chrono_literals;
using testing::definition;
using testing::modern;

// A Req owns the method, headers and body of one request. Its defaults are a POST of JSON that
// accepts both JSON and events, so a case needs to change just the part it is about.
struct Req {
  std::string method = "POST";
  // Keys are kept in lower case, because view() looks names up in lower case. set() converts a
  // name itself, but code that touches the map directly, such as headers.erase("content-type"),
  // must spell it that way.
  std::map<std::string, std::string> headers{{"content-type", "application/json"},
                                             {"accept", "application/json, text/event-stream"}};
  std::string body;
  bool bodyTooLarge = false;

  // Replaces a header that is already there, so set("Accept", "text/html") overrides the default
  // instead of adding a second value. The returned reference allows chaining, also on the
  // temporary that legacyReq() gives back.
  Req& set(std::string name, std::string value) {
    headers[core::toLowerAscii(name)] = std::move(value);
    return *this;
  }
  // The header function captures this, so the request may be used only while the Req lives. Many
  // callers write legacyReq(...).view() inside a call, where the Req is gone once that full
  // expression ends: a header must be looked up before serve() or planHttpRequest() returns.
  core::HandlerRequest view() const {
    return core::HandlerRequest{.method = method,
                                .header = [this](std::string_view name) -> std::string_view {
                                  const auto it = headers.find(core::toLowerAscii(name));
                                  // An absent header comes back as an empty view, which compares
                                  // equal to a header sent with an empty value.
                                  return it == headers.end() ? std::string_view() : std::string_view(it->second);
                                },
                                .body = body,
                                .bodyTooLarge = bodyTooLarge};
  }
};

// Stateless-era headers that match `modern(id, method, params)`.
Req modernReq(std::string body, std::string method, std::string name = "") {
  Req r;
  r.body = std::move(body);
  // The method header is taken as given and not compared with the body. That lets a case build a
  // mismatch, such as a tools/list body sent with prompts/list in Mcp-Method.
  r.set("MCP-Protocol-Version", "2026-07-28").set("Mcp-Method", std::move(method));
  // An empty name leaves the header out altogether, which is how the case "stateless call without
  // Mcp-Name" is made.
  if (!name.empty()) r.set("Mcp-Name", std::move(name));
  return r;
}

// Sends no MCP-Protocol-Version header; cases that need one add it with set().
Req legacyReq(std::string body) {
  Req r;
  r.body = std::move(body);
  return r;
}

const std::string kToolsList = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";

struct PlanCase {
  const char* name;
  Req req;
  int wantStatus;           // 0: dispatched
  std::string wantBody;     // substring of the body ("" = none expected)
};

// Runs each request through planHttpRequest() alone, with no server behind it. A request is either
// answered on the spot, with a status to check, or left for dispatch.
TEST(PlanHttpRequest, StatusRules) {
  Req get = legacyReq(kToolsList);
  get.method = "GET";
  Req tooLarge = legacyReq("");
  // An empty body alone is answered with 400 further down the table, so the 413 expected here
  // shows that this flag is acted on before the body is parsed.
  tooLarge.bodyTooLarge = true;
  Req noType = legacyReq(kToolsList);
  noType.headers.erase("content-type");
  Req noAccept = legacyReq(kToolsList);
  noAccept.headers.erase("accept");

  // Several rows differ from a passing one in a single header or field, so a failure points at one
  // rule. Some also fix which check wins: with an unknown version in the body and a known one in
  // the header, the mismatch (-32020) must be reported and not the unsupported version (-32022).
  const PlanCase cases[] = {
      {"GET is not served", get, 405, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Method not allowed."}})"},
      {"wrong content type", legacyReq(kToolsList).set("Content-Type", "text/plain"), 415, "-32000"},
      {"no content type", noType, 415, "Content-Type must be application/json"},
      {"content type with parameters", legacyReq(kToolsList).set("Content-Type", "Application/JSON; charset=utf-8"), 0, ""},
      {"body over the limit", tooLarge, 413, "-32000"},
      {"accepts neither form", legacyReq(kToolsList).set("Accept", "text/html"), 406, "-32000"},
      {"accepts json only with q=0", legacyReq(kToolsList).set("Accept", "application/json;q=0"), 406, ""},
      {"no Accept header", noAccept, 0, ""},
      {"wildcard Accept", legacyReq(kToolsList).set("Accept", "*/*"), 0, ""},
      {"not JSON", legacyReq("{nope"), 400, R"("code":-32700)"},
      {"empty body", legacyReq(""), 400, R"("code":-32700)"},
      {"batch", legacyReq("[" + kToolsList + "]"), 400, R"("code":-32600)"},
      {"not JSON-RPC", legacyReq(R"({"jsonrpc":"1.0","id":4,"method":"x"})"), 400, R"({"jsonrpc":"2.0","id":4,"error":{"code":-32600)"},
      {"posted response", legacyReq(R"({"jsonrpc":"2.0","id":1,"result":{}})"), 202, ""},
      {"notification", legacyReq(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), 202, ""},
      {"cancel notification", legacyReq(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"), 202, ""},
      {"legacy request without version header", legacyReq(kToolsList), 0, ""},
      {"legacy request with a known version", legacyReq(kToolsList).set("MCP-Protocol-Version", " 2025-06-18 "), 0, ""},
      {"legacy request with an unknown version", legacyReq(kToolsList).set("MCP-Protocol-Version", "1999-01-01"), 400,
       "Unsupported protocol version: 1999-01-01 (supported versions: 2025-11-25, 2025-06-18, 2025-03-26, 2024-11-05)"},
      {"stateless version header without envelope", legacyReq(kToolsList).set("MCP-Protocol-Version", "2026-07-28"), 400,
       R"("code":-32602)"},
      {"initialize with a stateless version header",
       legacyReq(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})")
           .set("MCP-Protocol-Version", "2026-07-28"),
       400, R"("code":-32020)"},
      {"stateless request", modernReq(modern("1", "tools/list"), "tools/list"), 0, ""},
      {"stateless call with its name", modernReq(modern("1", "tools/call", R"("name":"echo")"), "tools/call", "echo"), 0, ""},
      {"stateless call, name as base64 sentinel",
       modernReq(modern("1", "tools/call", R"("name":"échо")"), "tools/call", "=?base64?w6njgdGP0L4=?="), 400,
       R"("code":-32020)"},
      {"stateless call, name as good sentinel",
       modernReq(modern("1", "tools/call", R"("name":"echo")"), "tools/call", "=?base64?ZWNobw==?="), 0, ""},
      {"stateless call, bad sentinel", modernReq(modern("1", "tools/call", R"("name":"echo")"), "tools/call", "=?base64?***?="),
       400, "not a valid base64 sentinel"},
      {"stateless call without Mcp-Name", modernReq(modern("1", "tools/call", R"("name":"echo")"), "tools/call"), 400,
       "Mcp-Name is required"},
      {"stateless call, other Mcp-Name", modernReq(modern("1", "tools/call", R"("name":"echo")"), "tools/call", "whois"), 400,
       R"x(Mcp-Name does not match the body (sent whois)","data":{"mismatch":{"body":"echo","header":"Mcp-Name"}})x"},
      {"stateless request without version header",
       [] {
         Req r = modernReq(modern("1", "tools/list"), "tools/list");
         // With the header gone, the envelope in the body is all that marks this request as
         // stateless, and it must be enough to make the header required.
         r.headers.erase("mcp-protocol-version");
         return r;
       }(),
       400, "MCP-Protocol-Version is required"},
      {"stateless request, other Mcp-Method: answered with the request's id",
       modernReq(modern("1", "tools/list"), "prompts/list"), 400, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32020,)"},
      {"stateless envelope without capabilities",
       modernReq(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
                 "tools/list"),
       400, R"("code":-32602)"},
      {"stateless unknown version",
       modernReq(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2099-01-01","io.modelcontextprotocol/clientCapabilities":{}}}})",
                 "tools/list")
           .set("MCP-Protocol-Version", "2099-01-01"),
       400, R"({"code":-32022,"message":"Unsupported protocol version","data":{"requested":"2099-01-01","supported":["2026-07-28"]}})"},
      {"stateless unknown version in the body only: the mismatch is told first",
       modernReq(R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"v999.0.0","io.modelcontextprotocol/clientCapabilities":{}}}})",
                 "server/discover"),
       400, R"x(MCP-Protocol-Version does not match the body (sent 2026-07-28)","data":{"mismatch":{"body":"v999.0.0","header":"MCP-Protocol-Version"}})x"},
      {"stateless method outside the set", modernReq(modern("7", "ping"), "ping"), 404,
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found: ping"}})"},
      {"stateless notification without headers",
       Req{.body = R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})"},
       202, ""},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpPlan plan = planHttpRequest(c.req.view());
    if (c.wantStatus == 0) {
      // The streamed operands are evaluated only when the assertion fails, which is when
      // plan.immediate is set and may be dereferenced. A failed ASSERT also leaves the whole test,
      // so the rows after it do not run.
      ASSERT_FALSE(plan.immediate) << plan.immediate->status << " " << plan.immediate->body;
      // Only requests get as far as dispatch: the notifications and the posted response in the
      // table are answered with 202 at once.
      EXPECT_EQ(plan.message.kind, Message::Kind::Request);
      continue;
    }
    // This must be an ASSERT, as the lines below dereference plan.immediate.
    ASSERT_TRUE(plan.immediate);
    EXPECT_EQ(plan.immediate->status, c.wantStatus);
    // An empty wantBody demands an empty body only for 202. For another status, such as the 406 of
    // the q=0 row, the body is left unchecked.
    if (c.wantBody.empty()) {
      if (c.wantStatus == 202) {
        EXPECT_EQ(plan.immediate->body, "");
      }
    } else {
      // Matching a substring lets a row pin as much as it cares about, from a bare "-32000" to a
      // complete error object.
      EXPECT_NE(plan.immediate->body.find(c.wantBody), std::string::npos) << plan.immediate->body;
    }
    if (c.wantStatus == 405) {
      // The whole header list is compared, so an additional header on the 405 answer would fail
      // here too.
      EXPECT_EQ(plan.immediate->headers,
                (core::HandlerHeaders{{"Content-Type", "application/json"}, {"Allow", "POST"}}));
    }
  }
}

TEST(PlanHttpRequest, EventStreamOnlyWhenJsonIsNotAccepted) {
  const struct {
    const char* accept;
    bool sseOnly;
  } cases[] = {
      {"text/event-stream", true},
      {"text/event-stream, application/json;q=0", true},
      {"application/json, text/event-stream", false},
      {"application/json", false},
      {"*/*", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    const HttpPlan plan = planHttpRequest(legacyReq(kToolsList).set("Accept", c.accept).view());
    ASSERT_FALSE(plan.immediate);
    EXPECT_EQ(plan.sseOnly, c.sseOnly);
  }
}

// FakeResponder: records what the transport did, in order.
class FakeResponder final : public HttpResponder {
 public:
  // A complete answer in one step, recorded for example as "send 200 {...}". It finishes the
  // exchange, so waitDone() may return.
  void send(core::HandlerResponse r) override {
    add("send " + std::to_string(r.status) + " " + r.body, true);
  }
  // Opening a stream does not finish the answer: chunks follow, and waitDone() goes on waiting
  // until end(), hold() or abandon(). Headers are recorded in the order given, so tests that
  // compare the whole line depend on that order.
  void startStream(int status, core::HandlerHeaders headers) override {
    std::string line = "stream " + std::to_string(status);
    for (auto& [k, v] : headers) line += " " + k + "=" + v;
    add(line, false);
  }
  void write(std::string chunk) override { add("chunk " + chunk, false); }
  void end() override { add("end", true); }
  // Holding counts as done although the stream stays open, since otherwise waitDone() would run
  // into its time limit on a held subscription.
  void hold() override { add("hold", true); }
  void abandon() override { add("abandon", true); }

  // waitDone(): the events once the answer is complete (or held).
  std::vector<std::string> waitDone() {
    // The 10 seconds guard against a hang. On a timeout the expectation fails, but the events
    // recorded so far are still returned, so the caller's comparison shows how far the answer got.
    // The result is a copy made under the lock, because another thread may still be adding events.
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 10s, [&] { return done_; }));
    return events_;
  }
  // A snapshot that does not wait. Use it only once the events in question are known to be there,
  // after waitFor() or when serve() itself has recorded them.
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Waits for a number of events instead of for the end, which suits a stream that is still open.
  void waitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 10s, [&] { return events_.size() >= n; }));
  }

 private:
  // Each override records through here, so the list keeps the order of the calls even when they
  // come from different threads.
  void add(std::string e, bool done) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    // Once set, the flag stays set: a chunk recorded after hold() does not make the answer
    // unfinished again.
    done_ = done_ || done;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  bool done_ = false;
};

// Gate: lets a test hold a tool call until it says so.
struct Gate {
  // Guards open and entered, which are shared between the test's thread and the tool handler.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Counts handler entries and is never lowered, so waitEntered(1) returns at once if an earlier
  // call has already been through this gate.
  int entered = 0;
  void waitEntered(int n) {
    std::unique_lock lock(mu);
    // A failed ASSERT here leaves only this function; the calling test carries on.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered >= n; }));
  }
  void release() {
    std::lock_guard lock(mu);
    // The gate is never closed again, so slow calls that come after release() pass straight
    // through.
    open = true;
    cv.notify_all();
  }
};

// The "slow" handler keeps a reference to the gate, so the gate has to outlive the server. The
// tests ensure this by declaring the Gate before the StreamableHttp, which is then destroyed
// first.
std::shared_ptr<Server> makeServer(Gate& gate) {
  auto s = std::make_shared<Server>("srv", "1.2.3");
  EXPECT_FALSE(s->addTool(definition("echo"), [](const core::Context&, const CallToolRequest&) {
    return core::Result<CallToolResult>(CallToolResult::text("hi"));
  }));
  EXPECT_FALSE(s->addTool(definition("progress"), [](const core::Context&, const CallToolRequest& r) {
    if (r.progress) r.progress->report(1, 2, "half");
    return core::Result<CallToolResult>(CallToolResult::text("done"));
  }));
  EXPECT_FALSE(s->addTool(definition("slow"), [&gate](const core::Context& ctx, const CallToolRequest&) {
    // The lock is held except while waiting on gate.cv, so the test can take it to open the gate.
    // Cancelling the context does not notify that condition variable, which is why the wait below
    // is cut into 5 ms slices: the handler notices a cancellation at the next slice.
    std::unique_lock lock(gate.mu);
    ++gate.entered;
    gate.cv.notify_all();
    while (!gate.open && !ctx.done()) gate.cv.wait_for(lock, 5ms);
    // The context is looked at before the gate's outcome, so a call that is both released and
    // cancelled reports "cancelled".
    if (ctx.done()) return core::Result<CallToolResult>(CallToolResult::errorText("cancelled"));
    return core::Result<CallToolResult>(CallToolResult::text("slow done"));
  }));
  return s;
}

// Declared ahead because startSlow() uses it. The default for meta belongs here and may not be
// repeated at the definition.
std::string httpCall(std::string_view id, std::string_view tool, std::string_view meta = "");

// startSlow(): a call of the "slow" tool, once its handler runs.
std::shared_ptr<FakeResponder> startSlow(StreamableHttp& http, Gate& gate, const core::Context& ctx) {
  auto responder = std::make_shared<FakeResponder>();
  http.serve(ctx, legacyReq(httpCall("1", "slow")).view(), responder);
  // Returns with the handler inside the gate, so the test can cancel or shut down knowing that a
  // call is running. This needs serve() to return while the handler is still blocked, since the
  // caller opens the gate only afterwards.
  gate.waitEntered(1);
  return responder;
}

std::string httpCall(std::string_view id, std::string_view tool, std::string_view meta) {
  // The id and meta are pasted in as raw JSON, so a string id must bring its own quotes, as
  // "\"p\"" does. httpCall("1", "slow") gives
  // {"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}}.
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"tools/call","params":{"name":")" +
         std::string(tool) + "\"" + (meta.empty() ? "" : ",\"_meta\":" + std::string(meta)) + "}}";
}

// Compares the full list of responder events, so a missing end or an extra chunk fails as well as
// wrong text. The progress row accepts JSON too, yet must become a stream, because a notification
// has to go out before the result.
TEST(StreamableHttp, AnswersWithJsonOrEvents) {
  Gate gate;
  StreamableHttp http(makeServer(gate));
  // Has to match the line that FakeResponder::startStream() builds, header order included.
  const std::string sse = "stream 200 Content-Type=text/event-stream Cache-Control=no-cache, no-transform X-Accel-Buffering=no";
  const struct {
    const char* name;
    Req req;
    std::vector<std::string> want;
  } cases[] = {
      {"a call answered with JSON", legacyReq(httpCall("1", "echo")),
       {R"(send 200 {"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"hi"}]}})"}},
      {"only events accepted", legacyReq(httpCall("2", "echo")).set("Accept", "text/event-stream"),
       {sse, "chunk event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"hi\"}]}}\n\n",
        "end"}},
      {"progress upgrades to events", legacyReq(httpCall("\"p\"", "progress", R"({"progressToken":"t"})")),
       {sse,
        "chunk event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{\"progressToken\":\"t\",\"progress\":1,\"total\":2,\"message\":\"half\"}}\n\n",
        "chunk event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":\"p\",\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"done\"}]}}\n\n",
        "end"}},
      {"a protocol error stays in-band", legacyReq(httpCall("3", "nope")),
       {R"(send 200 {"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Unknown tool: \"nope\""}})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh responder, as the events and the done flag of one are never reset.
    auto responder = std::make_shared<FakeResponder>();
    http.serve(core::Context::background(), c.req.view(), responder);
    EXPECT_EQ(responder->waitDone(), c.want);
  }
}

TEST(StreamableHttp, ClientGoneCancelsTheCall) {
  Gate gate;
  StreamableHttp http(makeServer(gate));
  auto [ctx, cancel] = core::Context::background().withCancel();
  auto responder = startSlow(http, gate, ctx);
  // The gate stays shut throughout this test, so the cancelled context is the only thing that lets
  // the handler return.
  cancel();  // what the HTTP server does when the connection closes
  // The pipeline of this fixture has no cancellation middleware: the tool's
  // result still goes to the responder, which drops it for a closed connection.
  EXPECT_EQ(responder->waitDone().size(), 1u);
  EXPECT_TRUE(http.shutdown(1s) == core::Error());
}

TEST(StreamableHttp, ShutdownDrainsCallsAndRefusesNewOnes) {
  Gate gate;
  StreamableHttp http(makeServer(gate));
  auto slow = startSlow(http, gate, core::Context::background());
  // startSlow() has seen the handler enter, so exactly this one call is counted.
  EXPECT_EQ(http.inFlight(), 1u);

  // shutdown() blocks the main thread until the slow call ends, so the late request and the
  // release must come from a second thread.
  std::thread releaser([&] {
    // Gives shutdown() time to begin, as the late request is meant to arrive while it is draining.
    std::this_thread::sleep_for(50ms);
    auto late = std::make_shared<FakeResponder>();
    http.serve(core::Context::background(), legacyReq(httpCall("2", "echo")).view(), late);
    // Read without waiting, so the refusal has to be recorded by the time serve() returns.
    EXPECT_EQ(late->events().at(0).substr(0, 8), "send 503");
    // Opened only after the late request, so the slow call is still running, and shutdown() still
    // waiting, when that request is refused.
    gate.release();
  });
  const core::Error err = http.shutdown(10s);
  // The thread uses http and gate by reference and must be finished before they go out of scope.
  releaser.join();
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(slow->waitDone(),
            std::vector<std::string>{R"(send 200 {"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"slow done"}]}})"});
}

// The gate is never opened and the caller's context is never cancelled, so the call can end only
// if shutdown() cancels it once the 50 ms are over.
TEST(StreamableHttp, ShutdownPastItsDeadlineCancelsTheCall) {
  Gate gate;
  StreamableHttp http(makeServer(gate));
  auto slow = startSlow(http, gate, core::Context::background());
  const core::Error err = http.shutdown(50ms);
  EXPECT_TRUE(core::is(err, core::errDeadlineExceeded())) << err.text();
  // What the call answered is not checked, only that it finishes within the limit of waitDone().
  slow->waitDone();  // the cancelled call still ends
}

TEST(StreamableHttp, SubscriptionIsHeldUntilShutdown) {
  Gate gate;
  StreamableHttp http(makeServer(gate));
  auto responder = std::make_shared<FakeResponder>();
  http.serve(core::Context::background(),
             modernReq(modern("9", "subscriptions/listen", R"("notifications":{"toolsListChanged":true})"),
                       "subscriptions/listen")
                 .view(),
             responder);
  // waitDone() would not do here, because a stream with one chunk does not count as done.
  responder->waitFor(2);  // the stream and the acknowledgement
  const auto events = responder->events();
  EXPECT_EQ(events.at(0).substr(0, 10), "stream 200");
  EXPECT_NE(events.at(1).find("notifications/subscriptions/acknowledged"), std::string::npos);
  // An open subscription must not be treated as a call to wait out: shutdown() has to succeed
  // although the client never ended it.
  EXPECT_FALSE(http.shutdown(5s));
  const auto last = responder->waitDone().back();
  // Either ending is accepted: the stream was closed, or holding it was the last thing recorded.
  EXPECT_TRUE(last == "end" || last == "hold") << last;
}

}  // namespace
}  // namespace velloran::mcp
