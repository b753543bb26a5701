// The server's answers to single messages of both protocol eras, its hooks,
// middlewares and progress reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/json_writer.hpp"
#include "fixtures.hpp"

namespace velloran::mcp {
namespace {

using testing::CaptureSink;
using testing::definition;
using testing::roundTrip;
using testing::modern;
namespace json = boost::json;

// Has to agree with the name and version that makeServer() passes to the constructor. The expected
// stateless list and discover replies end with it, while the handshake ones have no such member.
constexpr const char* kServerInfoMeta = R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"srv","version":"1.2.3"}})";

// A tool with its optional parts filled in, to show how each is written in tools/list. The
// expected text is spelled out twice in AnswersBothEras, as echoLegacy and echoModern, so a change
// here has to be made there too.
ToolDefinition fullDefinition() {
  ToolDefinition d;
  d.name = "echo";
  d.title = "Echo";
  d.description = "Says it back.";
  // The type comes first here but last in the expected listing, where the keys of the schema are
  // in alphabetical order.
  d.inputSchema = json::parse(R"({"type":"object","properties":{"x":{"type":"string"}},"required":["x"]})").as_object();
  d.outputSchema = json::parse(R"({"type":"object"})").as_object();
  // Positional: the title, then the read-only, destructive, idempotent and open-world hints.
  // Neighbouring hints differ, so swapping two of them would show in the listing.
  d.annotations = {"Echo tool", true, false, true, false};
  d.deferLoading = true;
  d.icons = {{"https://example.com/i.png", "image/png", {"48x48"}, "dark"}};
  // Written for the handshake era and dropped for the stateless one; it is the one difference
  // between echoLegacy and echoModern.
  d.execution = json::parse(R"({"taskSupport":"forbidden"})").as_object();
  d.meta = json::parse(R"({"com.example/k":1})").as_object();
  return d;
}

// Builds the server used by the exchange table, with four tools that each end a call differently:
// an echo, a returned error, an error result and an exception. addTool() gives back something that
// tests true on failure, hence EXPECT_FALSE. ASSERT_FALSE would not compile here, because it
// returns void from a function that has a value to return.
std::shared_ptr<Server> makeServer(ServerOptions opts = {}) {
  auto s = std::make_shared<Server>("srv", "1.2.3", std::move(opts));
  s->declarePrompts();
  s->declareResources();
  s->setInstructions("Use the tools.");
  EXPECT_FALSE(s->addTool(fullDefinition(), [](const core::Context&, const CallToolRequest& r) {
    return core::Result<CallToolResult>(CallToolResult::text(core::toJson(r.arguments)));
  }));
  // A returned Error turns into a JSON-RPC error with code -32603 and this text as its message,
  // not into a result with isError set.
  EXPECT_FALSE(s->addTool(definition("fail"), [](const core::Context&, const CallToolRequest&) {
    return core::Result<CallToolResult>(core::Error::New("boom: <bad> input"));
  }));
  // A failure reported as a result: the reply has isError true and keeps both content items in
  // order. In the stateless era the server adds its serverInfo to this same _meta, and errorCause
  // must survive that.
  EXPECT_FALSE(s->addTool(definition("rich"), [](const core::Context&, const CallToolRequest&) {
    CallToolResult r = CallToolResult::errorText("no");
    r.content.push_back(Content::makeImage("aGk=", "image/png"));
    r.meta["errorCause"] = "upstream_refused";
    return core::Result<CallToolResult>(std::move(r));
  }));
  // The return type has to be written out, since a lambda whose body just throws would be deduced
  // to return void. The server must catch the exception and answer with "Internal error: " before
  // its text.
  EXPECT_FALSE(s->addTool(definition("throws"), [](const core::Context&, const CallToolRequest&) -> core::Result<CallToolResult> {
    throw std::runtime_error("kaput");
  }));
  return s;
}

// One message sent and the exact lines expected back. An empty list means that the server must
// stay silent, as it must for notifications, even those with bad params, and for responses.
struct ExchangeCase {
  const char* name;
  std::string request;
  std::vector<std::string> want;  // every line written, "reply: ..." / "notify: ..."
};

// Compares whole reply lines as text, so member order and escaping are part of what is checked.
// One server answers messages of both eras, choosing the form of the reply from the envelope in
// the message itself.
TEST(Server, AnswersBothEras) {
  const auto server = makeServer();
  // Matches what makeServer() sets up: prompts and resources are declared there, and tools appears
  // because tools were added.
  const std::string caps = R"({"prompts":{},"resources":{},"tools":{"listChanged":true}})";
  const std::string echoLegacy =
      R"({"name":"echo","title":"Echo","description":"Says it back.","inputSchema":{"properties":{"x":{"type":"string"}},"required":["x"],"type":"object"},"outputSchema":{"type":"object"},"annotations":{"title":"Echo tool","readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false},"defer_loading":true,"icons":[{"src":"https://example.com/i.png","mimeType":"image/png","sizes":["48x48"],"theme":"dark"}],"execution":{"taskSupport":"forbidden"},"_meta":{"com.example/k":1}})";
  const std::string echoModern =
      R"({"name":"echo","title":"Echo","description":"Says it back.","inputSchema":{"properties":{"x":{"type":"string"}},"required":["x"],"type":"object"},"outputSchema":{"type":"object"},"annotations":{"title":"Echo tool","readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false},"defer_loading":true,"icons":[{"src":"https://example.com/i.png","mimeType":"image/png","sizes":["48x48"],"theme":"dark"}],"_meta":{"com.example/k":1}})";
  const std::string plain = R"("inputSchema":{"properties":{},"type":"object"})";
  // These three tools have no execution member, so the same text serves both eras. The order echo,
  // fail, rich, throws is at once that of registration and of the alphabet.
  const std::string restLegacy = R"({"name":"fail",)" + plain + R"(},{"name":"rich",)" + plain +
                                 R"(},{"name":"throws",)" + plain + "}";

  // For initialize, a known handshake version is echoed; an unknown one, and the stateless
  // 2026-07-28, are both answered with 2025-11-25. With a stateless envelope, initialize and ping
  // become unknown methods (-32601), whereas server/discover without one gets -32602. Stateless
  // lists and discover carry ttlMs and cacheScope, but a stateless tools/call result has just
  // resultType and the server's _meta.
  const ExchangeCase cases[] = {
      {"initialize echoes a known version",
       R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})",
       {R"(reply: {"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-06-18","capabilities":)" + caps +
        R"(,"serverInfo":{"name":"srv","version":"1.2.3"},"instructions":"Use the tools."}})"}},
      {"initialize answers an unknown version with the newest handshake one",
       R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})",
       {R"(reply: {"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-11-25","capabilities":)" + caps +
        R"(,"serverInfo":{"name":"srv","version":"1.2.3"},"instructions":"Use the tools."}})"}},
      {"initialize never answers the stateless version",
       R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2026-07-28"}})",
       {R"(reply: {"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-11-25","capabilities":)" + caps +
        R"(,"serverInfo":{"name":"srv","version":"1.2.3"},"instructions":"Use the tools."}})"}},
      {"initialize without a version", R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})",
       {R"(reply: {"jsonrpc":"2.0","id":0,"error":{"code":-32602,"message":"Invalid params: initialize needs a string protocolVersion"}})"}},
      {"ping", R"({"jsonrpc":"2.0","id":"p","method":"ping"})", {R"(reply: {"jsonrpc":"2.0","id":"p","result":{}})"}},
      {"initialized notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {}},
      {"unknown notification", R"({"jsonrpc":"2.0","method":"notifications/whatever","params":7})", {}},
      {"a response sent to us", R"({"jsonrpc":"2.0","id":3,"result":{}})", {}},
      {"unknown method", R"({"jsonrpc":"2.0","id":1,"method":"tools/destroy"})",
       {R"(reply: {"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: tools/destroy"}})"}},
      {"logging is not offered", R"({"jsonrpc":"2.0","id":1,"method":"logging/setLevel","params":{"level":"debug"}})",
       {R"(reply: {"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: logging/setLevel"}})"}},
      {"tools/list, handshake era", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
       {R"(reply: {"jsonrpc":"2.0","id":2,"result":{"tools":[)" + echoLegacy + "," + restLegacy + "]}}"}},
      {"tools/list, stateless era", modern("2", "tools/list"),
       {R"(reply: {"jsonrpc":"2.0","id":2,"result":{"tools":[)" + echoModern + "," + restLegacy +
        R"(],"resultType":"complete","ttlMs":0,"cacheScope":"public",)" + kServerInfoMeta + "}}"}},
      {"bad cursor", R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"nope"}})",
       {R"(reply: {"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Invalid params: invalid cursor"}})"}},
      {"cursor of the wrong type", R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":1}})",
       {R"(reply: {"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Invalid params: cursor must be a string"}})"}},
      {"prompts/list", R"({"jsonrpc":"2.0","id":3,"method":"prompts/list"})",
       {R"(reply: {"jsonrpc":"2.0","id":3,"result":{"prompts":[]}})"}},
      {"resources/templates/list, stateless era", modern("3", "resources/templates/list"),
       {R"(reply: {"jsonrpc":"2.0","id":3,"result":{"resourceTemplates":[],"resultType":"complete","ttlMs":0,"cacheScope":"public",)" +
        std::string(kServerInfoMeta) + "}}"}},
      {"resources/read", R"({"jsonrpc":"2.0","id":3,"method":"resources/read","params":{"uri":"file:///x"}})",
       {R"(reply: {"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Invalid params: unknown resource \"file:///x\"","data":{"uri":"file:///x"}}})"}},
      {"discover", modern(R"("d")", "server/discover"),
       {R"(reply: {"jsonrpc":"2.0","id":"d","result":{"supportedVersions":["2026-07-28"],"capabilities":)" + caps +
        R"(,"instructions":"Use the tools.","resultType":"complete","ttlMs":0,"cacheScope":"public",)" +
        kServerInfoMeta + "}}"}},
      {"discover without the envelope", R"({"jsonrpc":"2.0","id":"d","method":"server/discover"})",
       {R"(reply: {"jsonrpc":"2.0","id":"d","error":{"code":-32602,"message":"Invalid params: server/discover needs _meta[\"io.modelcontextprotocol/protocolVersion\"] and _meta[\"io.modelcontextprotocol/clientCapabilities\"]"}})"}},
      {"initialize with a stateless envelope", modern("0", "initialize", R"("protocolVersion":"2025-11-25")"),
       {R"(reply: {"jsonrpc":"2.0","id":0,"error":{"code":-32601,"message":"Method not found: initialize"}})"}},
      {"ping with a stateless envelope", modern("1", "ping"),
       {R"(reply: {"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: ping"}})"}},
      {"tools/call", R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo","arguments":{"x":"<a>"}}})",
       {R"(reply: {"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"{\"x\":\"\\u003ca\\u003e\"}"}]}})"}},
      {"tools/call without arguments", R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo"}})",
       {R"(reply: {"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"{}"}]}})"}},
      {"tools/call, error result with an image, stateless era", modern("5", "tools/call", R"("name":"rich")"),
       {R"(reply: {"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"no"},{"type":"image","data":"aGk=","mimeType":"image/png"}],"isError":true,"_meta":{"errorCause":"upstream_refused","io.modelcontextprotocol/serverInfo":{"name":"srv","version":"1.2.3"}},"resultType":"complete"}})"}},
      {"tools/call of an unknown tool", R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"nope"}})",
       {R"(reply: {"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"Unknown tool: \"nope\""}})"}},
      {"tools/call without a name", R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"arguments":{}}})",
       {R"(reply: {"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"Invalid params: tools/call needs a string name"}})"}},
      {"handler error", R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"fail"}})",
       {R"(reply: {"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"boom: \u003cbad\u003e input"}})"}},
      {"handler that throws", R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"throws"}})",
       {R"(reply: {"jsonrpc":"2.0","id":8,"error":{"code":-32603,"message":"Internal error: kaput"}})"}},
      {"not JSON", "{oops", {R"(reply: {"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: syntax error"}})"}},
      {"bad params of a notification are not answered", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":[]})", {}},
  };
  // A fresh sink is made for each exchange inside roundTrip(), so no line can leak from one case
  // into the next.
  for (const ExchangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(roundTrip(*server, c.request), c.want);
  }
}

// Follows nextCursor by hand through five tools at two per page: a and b, then c and d, then e,
// which makes three pages. No initialize is sent first, and the server lists its tools all the
// same.
TEST(Server, PagesThroughTools) {
  ServerOptions opts;
  opts.toolsPageSize = 2;
  Server server("srv", "1", std::move(opts));
  for (const char* name : {"a", "b", "c", "d", "e"}) {
    ASSERT_FALSE(server.addTool(definition(name), [](const core::Context&, const CallToolRequest&) {
      return core::Result<CallToolResult>(CallToolResult::text(""));
    }));
  }
  std::vector<std::string> names;
  std::string cursor;
  int pages = 0;
  do {
    std::string req = R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{)";
    // The first request has empty params. Later ones paste the cursor between quotes without
    // escaping it, which relies on cursors being free of quotes and backslashes.
    if (!cursor.empty()) req += R"("cursor":")" + cursor + R"(")";
    req += "}}";
    const auto lines = roundTrip(server, req);
    ASSERT_EQ(lines.size(), 1u);
    // Skips the seven characters of "reply: " that CaptureSink puts in front of the JSON.
    const json::object result = json::parse(lines[0].substr(7)).at("result").as_object();
    for (const auto& t : result.at("tools").as_array()) names.emplace_back(t.at("name").as_string());
    // The last page has no nextCursor member at all. That is turned into an empty string, which
    // ends the loop.
    const json::value* next = result.if_contains("nextCursor");
    cursor = next ? std::string(next->as_string()) : "";
    // Counted on each pass so that the limit of ten stops a cursor that keeps coming back; the
    // count is checked against three below.
    ++pages;
  } while (!cursor.empty() && pages < 10);
  EXPECT_EQ(pages, 3);
  EXPECT_THAT(names, ::testing::ElementsAre("a", "b", "c", "d", "e"));
}

// Each definition breaks a single rule, so a refusal can be traced to it. Here a true value from
// addTool() is the wanted outcome.
TEST(Server, RefusesBadDefinitions) {
  Server server("srv", "1");
  auto ok = [](const core::Context&, const CallToolRequest&) {
    return core::Result<CallToolResult>(CallToolResult::text(""));
  };
  ToolDefinition noType = definition("t");
  noType.inputSchema.erase("type");
  ToolDefinition badProps = definition("t");
  // A property has to be described by a schema object; the number 1 is not one.
  badProps.inputSchema["properties"] = json::object{{"x", 1}};
  ToolDefinition badOutput = definition("t");
  // An output schema must describe an object, so the type "string" is refused even though it is a
  // valid schema elsewhere.
  badOutput.outputSchema = json::object{{"type", "string"}};
  for (const ToolDefinition& d : {noType, badProps, badOutput, definition("")}) {
    SCOPED_TRACE(d.name + core::toJson(d.inputSchema));
    EXPECT_TRUE(server.addTool(d, ok));
  }
  // Three of the refused definitions were also named "t". This one succeeds only if a refusal
  // leaves the name free.
  ASSERT_FALSE(server.addTool(definition("t"), ok));
  EXPECT_TRUE(server.addTool(definition("t"), ok)) << "a second tool of the same name";
  // Neither the refused definitions nor the duplicate may be counted.
  EXPECT_EQ(server.toolCount(), 1u);
}

// A middleware takes the next handler and returns one that wraps it. The trace shows the nesting:
// the first in the list is entered first and left last, with the tool in the middle.
TEST(Server, FirstMiddlewareIsOutermost) {
  std::vector<std::string> trace;
  auto mark = [&trace](std::string name) -> ToolMiddleware {
    return [&trace, name](ToolHandler next) -> ToolHandler {
      // The name and the next handler are captured by value, because the returned handler outlives
      // the call that made it. The trace is captured by reference and is declared before the
      // server, so it is still there when the handler runs.
      return [&trace, name, next](const core::Context& ctx, const CallToolRequest& req) {
        trace.push_back(name + " in");
        auto r = next(ctx, req);
        trace.push_back(name + " out");
        return r;
      };
    };
  };
  ServerOptions opts;
  opts.toolMiddlewares = {mark("outer"), mark("inner")};
  Server server("srv", "1", std::move(opts));
  ASSERT_FALSE(server.addTool(definition("t"), [&trace](const core::Context&, const CallToolRequest&) {
    trace.push_back("tool");
    return core::Result<CallToolResult>(CallToolResult::text(""));
  }));
  (void)roundTrip(server, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t"}})");
  EXPECT_THAT(trace, ::testing::ElementsAre("outer in", "inner in", "tool", "inner out", "outer out"));
}

// Logs one line per hook call, then compares the whole log after five requests and a notification.
// This fixes the order of hooks within a request as well as the data each one is given.
TEST(Server, HooksFireInOrderWithTheirData) {
  std::vector<std::string> events;
  ServerOptions opts;
  // Refers into opts, so the hooks must be added before opts is moved into the server further
  // down.
  auto& h = opts.hooks;
  h.beforeAny.push_back([&](const core::Context&, const RequestInfo& r) {
    events.push_back("before " + r.id.display() + " " + std::string(r.method));
  });
  h.onSuccess.push_back([&](const core::Context&, const RequestInfo& r) {
    events.push_back("success " + r.id.display() + " " + std::string(r.method));
  });
  h.onError.push_back([&](const core::Context&, const RequestInfo& r, const core::Error& err) {
    const auto* rpc = core::as<RpcError>(err);
    // The "unparsable" mark separates a call whose params could not be read, such as one with no
    // name, from a readable call that names an unknown tool. Both have code -32602, so the code
    // alone would not tell them apart.
    events.push_back("error " + r.id.display() + " " + std::string(r.method) + " " + std::to_string(rpc->code) +
                     (core::is(err, errUnparsableMessage()) ? " unparsable" : "") + " " + err.text());
  });
  // Runs before the tool is looked up, so it also sees the unknown tool "zz". For {"a":1,"b":2}
  // the argument count is 2; for the array [1] it is 0, although the arguments still print as [1].
  h.beforeCallTool.push_back([&](const core::Context&, const RequestId& id, const CallToolRequest& req) {
    events.push_back("call " + id.display() + " " + req.name + " " + core::toJson(req.arguments) + " " +
                     std::to_string(req.argumentCount()));
  });
  // The result comes as a mutable reference, so what one hook changes is seen by the next and by
  // the client.
  h.afterCallTool.push_back([&](const core::Context&, const RequestId&, const CallToolRequest&, CallToolResult& r) {
    events.push_back("after1 " + r.content[0].text);
    r.content[0].text += " +1";
  });
  // Must see "ok +1" and not "ok", which proves that the hooks run in the order they were added
  // and share one result.
  h.afterCallTool.push_back([&](const core::Context&, const RequestId&, const CallToolRequest&, CallToolResult& r) {
    events.push_back("after2 " + r.content[0].text);
    r.content.push_back(Content::makeText("notice"));
  });
  // Gets the version asked for and the version granted separately; they are equal here because
  // 2024-11-05 is a known one.
  h.afterInitialize.push_back(
      [&](const core::Context&, const RequestId& id, const InitializeRequest& req, const InitializeResult& res) {
        events.push_back("init " + id.display() + " " + req.clientInfo.name + "/" + req.clientInfo.version + " asked " +
                         req.protocolVersion + " got " + res.protocolVersion + " " + core::toJson(req.capabilities));
      });
  // Discover has no handshake, so the client's name and version, c/2, come from the envelope that
  // modern() adds to the params.
  h.afterDiscover.push_back(
      [&](const core::Context&, const RequestId& id, const DiscoverRequest& req, const DiscoverResult& res) {
        events.push_back("discover " + id.display() + " " + req.clientInfo.name + "/" + req.clientInfo.version + " " +
                         req.protocolVersion + " " + res.instructions);
      });
  Server server("srv", "1", std::move(opts));
  server.setInstructions("hi");
  ASSERT_FALSE(server.addTool(definition("t"), [](const core::Context&, const CallToolRequest&) {
    return core::Result<CallToolResult>(CallToolResult::text("ok"));
  }));

  (void)roundTrip(server,
                 R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{"roots":{}},"clientInfo":{"name":"cli","version":"9"}}})");
  // The one reply that is kept, because it must show the edits made by both afterCallTool hooks.
  const auto call = roundTrip(server, R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"t","arguments":{"a":1,"b":2}}})");
  (void)roundTrip(server, R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"zz","arguments":[1]}})");
  (void)roundTrip(server, R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"arguments":{}}})");
  (void)roundTrip(server, modern("5", "server/discover"));
  (void)roundTrip(server, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

  // The unknown tool reaches beforeCallTool but no afterCallTool hook, while the call without a
  // name goes straight from beforeAny to onError. The closing notification leaves no entry, so
  // beforeAny does not run for it.
  EXPECT_THAT(events, ::testing::ElementsAre(
                          "before 1 initialize", "init 1 cli/9 asked 2024-11-05 got 2024-11-05 {\"roots\":{}}",
                          "success 1 initialize",  //
                          "before c tools/call", "call c t {\"a\":1,\"b\":2} 2", "after1 ok", "after2 ok +1",
                          "success c tools/call",  //
                          "before 3 tools/call", "call 3 zz [1] 0", "error 3 tools/call -32602 Unknown tool: \"zz\"",
                          "before 4 tools/call",
                          "error 4 tools/call -32602 unparsable Invalid params: tools/call needs a string name",
                          "before 5 server/discover", "discover 5 c/2 2026-07-28 hi", "success 5 server/discover"));
  EXPECT_EQ(call, std::vector<std::string>{
                      R"(reply: {"jsonrpc":"2.0","id":"c","result":{"content":[{"type":"text","text":"ok +1"},{"type":"text","text":"notice"}]}})"});
}

// Checks both ends of a reporter's life: reports made during the call are written ahead of the
// reply, and one made after it is refused. A message without a progress token gets no reporter.
TEST(Server, ProgressGoesOutBeforeTheReplyAndStopsAfterIt) {
  std::shared_ptr<ProgressReporter> kept;
  Server server("srv", "1");
  ASSERT_FALSE(server.addTool(definition("slow"), [&](const core::Context&, const CallToolRequest& req) {
    // Keeps the reporter alive beyond the call, so that a late report can be tried once the reply
    // has gone out.
    kept = req.progress;
    EXPECT_TRUE(req.progress->report(1, 3));
    // Repeats the value 1, which is refused and must not be written; just two notifications are
    // expected below.
    EXPECT_FALSE(req.progress->report(1, 3)) << "progress must grow";
    // With no total given, the member is left out of the notification and not written as null. The
    // message is escaped like other text.
    EXPECT_TRUE(req.progress->report(2.5, std::nullopt, "half <way>"));
    return core::Result<CallToolResult>(CallToolResult::text("done"));
  }));
  const auto lines = roundTrip(
      server, R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"slow","_meta":{"progressToken":"tok"}}})");
  EXPECT_THAT(lines, ::testing::ElementsAre(
                         R"(notify: {"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"tok","progress":1,"total":3}})",
                         R"(notify: {"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"tok","progress":2.5,"message":"half \u003cway\u003e"}})",
                         R"(reply: {"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":"done"}]}})"));
  ASSERT_TRUE(kept);
  // Ten is more than the last accepted value of 2.5, so the refusal can only come from the call
  // being over.
  EXPECT_FALSE(kept->report(10)) << "no report after the reply";

  // Starts as true so that the final check also fails if the tool is not run at all.
  bool sawReporter = true;
  ASSERT_FALSE(server.addTool(definition("plain"), [&](const core::Context&, const CallToolRequest& req) {
    sawReporter = req.progress != nullptr;
    return core::Result<CallToolResult>(CallToolResult::text(""));
  }));
  (void)roundTrip(server, R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"plain"}})");
  EXPECT_FALSE(sawReporter) << "no reporter without a progress token";
}

// Prompts and resources are announced through explicit declarations even with none registered, but
// adding a tool is enough to announce tools. A server with none of these has an empty object.
TEST(Server, CapabilitiesFollowRegistration) {
  Server bare("srv", "1");
  EXPECT_EQ(core::toJson(bare.capabilities()), "{}");
  bare.declarePrompts();
  bare.declareResources();
  ASSERT_FALSE(bare.addTool(definition("t"), [](const core::Context&, const CallToolRequest&) {
    return core::Result<CallToolResult>(CallToolResult::text(""));
  }));
  EXPECT_EQ(core::toJson(bare.capabilities()), R"({"prompts":{},"resources":{},"tools":{"listChanged":true}})");
}

}  // namespace
}  // namespace velloran::mcp

namespace velloran::mcp {
namespace {

// encodedSize() decides which results are too large to send, so it must
// never count less than what is written, and not much more.
TEST(EncodedSize, BoundsTheWrittenResult) {
  // Input that grows when written: 1000 backslashes double to 2000 bytes, and < & > take six bytes
  // each. A newline, a control character, U+2028 and a byte that is not valid UTF-8 cover the
  // remaining special cases.
  CallToolResult escapes = CallToolResult::text(std::string(1000, '\\') + "<&>\n\x01" + "\xe2\x80\xa8" + "\xff");
  CallToolResult mixed = CallToolResult::errorText("plain");
  // A long run that needs no escaping. An estimate that assumed the worst growth for each byte
  // would pass the lower bound but break the upper one.
  mixed.content.push_back(Content::makeImage(std::string(4000, 'A'), "image/png"));
  mixed.meta["errorCause"] = "upstream_5xx";
  mixed.structuredContent = json::parse(R"({"rows":[1,2,3],"note":"a\"b"})");
  // The references stay valid through the loop: two name locals, and brace initialization of an
  // aggregate extends the life of the temporary to that of the array.
  const struct {
    const char* name;
    const CallToolResult& result;
  } cases[] = {{"escapes", escapes}, {"mixed", mixed}, {"empty", CallToolResult{}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds the whole reply around the result, because the count has to cover the JSON-RPC
    // wrapper and its id as well.
    std::string written = R"({"jsonrpc":"2.0","id":12345,"result":)";
    core::JsonWriter w(written);
    w.beginObject();
    writeCallToolResultFields(w, c.result);
    w.endObject();
    written += "}";
    const std::size_t counted = encodedSize(c.result);
    EXPECT_GE(counted, written.size());
    // The slack is 64 bytes plus 48 for each content item, so "mixed", with two items, may be
    // counted at most 160 bytes too large, and "empty" at most 64.
    EXPECT_LE(counted, written.size() + 64 + 48 * c.result.content.size());
  }
}

}  // namespace
}  // namespace velloran::mcp

namespace velloran::mcp {
namespace {

using testing::modern;
using testing::roundTrip;
namespace json = boost::json;

// A server with one served resource and an extension announced.
std::shared_ptr<Server> resourceServer() {
  // Adds no tools and declares no prompts, so the capabilities expected from this server hold just
  // extensions and resources.
  auto s = std::make_shared<Server>("srv", "1.2.3");
  s->declareResources();
  s->declareExtension("com.example/ui", json::object{{"mimeTypes", json::array{"text/html;profile=x"}}});
  Resource r;
  r.uri = "ui://srv/view.html";
  r.name = "view";
  r.title = "View";
  r.mimeType = "text/html;profile=x";
  // Holds <, > and &, so that a read shows the text being escaped in the reply.
  r.text = "<p>a & b</p>";
  r.meta = json::parse(R"({"ui":{"csp":{"connectDomains":[]}}})").as_object();
  EXPECT_FALSE(s->addResource(r));
  return s;
}

// Covers listing and reading in both eras. The listing describes the resource without its text;
// the read returns the text but neither name nor title.
TEST(Server, ServesResourcesInBothEras) {
  const auto server = resourceServer();
  const std::string listed =
      R"({"uri":"ui://srv/view.html","name":"view","title":"View","mimeType":"text/html;profile=x","_meta":{"ui":{"csp":{"connectDomains":[]}}}})";
  const std::string contents =
      R"({"uri":"ui://srv/view.html","mimeType":"text/html;profile=x","text":"\u003cp\u003ea \u0026 b\u003c/p\u003e","_meta":{"ui":{"csp":{"connectDomains":[]}}}})";
  // Closes four objects: serverInfo, _meta, the result and the message. The handshake rows need
  // two braces in its place. Reads and lists share this tail.
  const std::string modernTail =
      R"(,"resultType":"complete","ttlMs":0,"cacheScope":"public","_meta":{"io.modelcontextprotocol/serverInfo":{"name":"srv","version":"1.2.3"}}}})";
  // A read without a uri is treated as a read of the empty URI: it gets the same unknown-resource
  // error, with "" in both the message and the data.
  const struct {
    const char* name;
    std::string request;
    std::string want;
  } cases[] = {
      {"list, handshake era", R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})",
       R"(reply: {"jsonrpc":"2.0","id":1,"result":{"resources":[)" + listed + "]}}"},
      {"list, stateless era", modern("1", "resources/list"),
       R"(reply: {"jsonrpc":"2.0","id":1,"result":{"resources":[)" + listed + "]" + modernTail},
      {"read, handshake era", R"({"jsonrpc":"2.0","id":2,"method":"resources/read","params":{"uri":"ui://srv/view.html"}})",
       R"(reply: {"jsonrpc":"2.0","id":2,"result":{"contents":[)" + contents + "]}}"},
      {"read, stateless era", modern("2", "resources/read", R"("uri":"ui://srv/view.html")"),
       R"(reply: {"jsonrpc":"2.0","id":2,"result":{"contents":[)" + contents + "]" + modernTail},
      {"read of an unknown URI", R"({"jsonrpc":"2.0","id":3,"method":"resources/read","params":{"uri":"ui://srv/other.html"}})",
       R"(reply: {"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Invalid params: unknown resource \"ui://srv/other.html\"","data":{"uri":"ui://srv/other.html"}}})"},
      {"read without a URI", R"({"jsonrpc":"2.0","id":4,"method":"resources/read","params":{}})",
       R"(reply: {"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"Invalid params: unknown resource \"\"","data":{"uri":""}}})"},
  };
  // ElementsAre with a single value also requires that exactly one line was written.
  for (const auto& c : cases) {
    EXPECT_THAT(roundTrip(*server, c.request), ::testing::ElementsAre(c.want)) << c.name;
  }
}

// The settings given to declareExtension() come back unchanged under the extension's name, and
// they are the same for a handshake version and for the stateless era.
TEST(Server, AnnouncesExtensionsInBothEras) {
  const auto server = resourceServer();
  const std::string ext = R"("extensions":{"com.example/ui":{"mimeTypes":["text/html;profile=x"]}})";
  EXPECT_EQ(core::toJson(server->capabilities(Era::Legacy, "2025-06-18")), "{" + ext + R"(,"resources":{}})");
  EXPECT_EQ(core::toJson(server->capabilities(Era::Modern)), "{" + ext + R"(,"resources":{}})");
}

// One Resource is altered step by step, so each refusal has a single cause. As with tools, a true
// value means refused.
TEST(Server, RefusesBadResources) {
  Server s("srv", "1");
  Resource r;
  r.uri = "ui://a";
  EXPECT_TRUE(s.addResource(r)) << "no name";
  r.name = "a";
  // Succeeds with the URI that was just refused for want of a name, so a refused resource must not
  // claim its URI.
  EXPECT_FALSE(s.addResource(r));
  EXPECT_TRUE(s.addResource(r)) << "repeated URI";
  // The name is still set, which leaves the empty URI as the one thing wrong.
  r.uri.clear();
  EXPECT_TRUE(s.addResource(r)) << "no URI";
}

}  // namespace
}  // namespace velloran::mcp
