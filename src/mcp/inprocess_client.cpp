/*
 * Sends JSON-RPC requests to a Server in the same process and turns the answers into typed
 * results. initialize, listTools and listResources build their params and pass them to call(),
 * which writes the message as text, has the server handle it with a sink that captures the reply,
 * and parses that reply. start() must succeed before any request, and close() ends the client for
 * good, since nothing resets closed_.
 */
#include "mcp/inprocess_client.hpp"

#include <boost/json/parse.hpp>

#include "core/json_writer.hpp"
#include "mcp/server.hpp"

namespace velloran::mcp {

namespace json = boost::json;

namespace {

// Keeps the reply of one request in memory. Notifications are dropped, and a second reply would
// replace the first.
class CaptureSink final : public Sink {
 public:
  void notify(std::string) override {}
  void reply(std::string message) override { reply_ = std::move(message); }
  std::string& text() { return reply_; }

 private:
  std::string reply_;
};

// An absent member and one that is not a string both give an empty string, so callers cannot tell
// them apart.
std::string stringMember(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

InProcessClient::InProcessClient(std::shared_ptr<const Server> server) : server_(std::move(server)) {}

core::Error InProcessClient::start() {
  if (!server_) return core::Error::New("no MCP server to connect to");
  if (closed_.load()) return core::Error::New("client is closed");
  started_.store(true);
  return {};
}

void InProcessClient::close() { closed_.store(true); }

core::Result<json::object> InProcessClient::call(const core::Context& ctx, std::string_view method,
                                                 const json::object& params) {
  if (!started_.load()) return core::Error::New("client is not started");
  if (closed_.load()) return core::Error::New("client is closed");
  if (auto err = ctx.err()) return err;

  // Taken only after the checks above, so a refused call uses up no ID. fetch_add returns the
  // value before the increment: the first request has ID 1, and concurrent calls get different
  // ones.
  const std::int64_t id = nextId_.fetch_add(1);
  std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":)";
  // The method is escaped as a JSON string, while params is already an object. A first call to
  // listResources gives {"jsonrpc":"2.0","id":1,"method":"resources/list","params":{}}.
  core::appendJsonString(line, method);
  line.append(R"(,"params":)").append(core::toJson(params)).push_back('}');

  auto sink = std::make_shared<CaptureSink>();
  server_->handle(ctx, parseMessage(line), sink);
  // The text is read without waiting, so the server has to reply before handle() returns; a later
  // reply would count as no answer.
  if (sink->text().empty()) return core::Error::New(std::string(method) + ": no answer");

  json::error_code ec;
  // With an error_code, malformed text is reported through ec instead of an exception.
  json::value answer = json::parse(sink->text(), ec);
  if (ec || !answer.is_object()) return core::Error::New(std::string(method) + ": unreadable answer");
  json::object& o = answer.get_object();
  if (const json::value* e = o.if_contains("error"); e != nullptr && e->is_object()) {
    const json::object& eo = e->get_object();
    const json::value* c = eo.if_contains("code");
    RpcError rpc;
    // A missing code, or one that is not an integer, becomes kInternalError, so the caller still
    // gets an RpcError.
    rpc.code = c != nullptr && c->is_int64() ? static_cast<int>(c->get_int64()) : code::kInternalError;
    rpc.message = stringMember(eo, "message");
    if (const json::value* d = eo.if_contains("data")) rpc.data = *d;
    return core::Error::Of(std::move(rpc));
  }
  json::value* result = o.if_contains("result");
  if (result == nullptr || !result->is_object()) return core::Error::New(std::string(method) + ": answer without result");
  // The answer is local to this call, so the result is moved out of it rather than copied.
  return std::move(result->get_object());
}

core::Result<InitializeResult> InProcessClient::initialize(const core::Context& ctx, std::string_view protocolVersion,
                                                           const ClientInfo& clientInfo) {
  json::object params;
  params["protocolVersion"] = protocolVersion;
  params["capabilities"] = json::object();
  params["clientInfo"] = json::object{{"name", clientInfo.name}, {"version", clientInfo.version}};
  auto answer = call(ctx, "initialize", params);
  if (!answer) return answer.error();

  InitializeResult r;
  // The server's version is stored without being compared to the requested one; a caller that
  // depends on it must check. Missing members leave their fields empty rather than failing the
  // exchange.
  r.protocolVersion = stringMember(*answer, "protocolVersion");
  if (const json::value* caps = answer->if_contains("capabilities"); caps != nullptr && caps->is_object())
    r.capabilities = caps->get_object();
  if (const json::value* info = answer->if_contains("serverInfo"); info != nullptr && info->is_object()) {
    r.serverName = stringMember(info->get_object(), "name");
    r.serverVersion = stringMember(info->get_object(), "version");
  }
  r.instructions = stringMember(*answer, "instructions");
  return r;
}

core::Result<ToolsPage> InProcessClient::listTools(const core::Context& ctx, std::string_view cursor) {
  json::object params;
  // The first page is asked for by leaving the cursor out, not by sending an empty string.
  if (!cursor.empty()) params["cursor"] = cursor;
  auto answer = call(ctx, "tools/list", params);
  if (!answer) return answer.error();

  ToolsPage page;
  if (json::value* tools = answer->if_contains("tools"); tools != nullptr && tools->is_array()) {
    for (json::value& t : tools->get_array()) {
      // Entries that are not objects are skipped, and a missing tools array gives an empty page,
      // not an error.
      if (t.is_object()) page.tools.push_back(std::move(t.get_object()));
    }
  }
  // Without a nextCursor this is empty, which ends the caller's paging loop.
  page.nextCursor = stringMember(*answer, "nextCursor");
  return page;
}

core::Result<std::vector<boost::json::object>> InProcessClient::listResources(const core::Context& ctx) {
  // No cursor is sent or read here, so the list is complete only while the server answers with a
  // single page.
  auto answer = call(ctx, "resources/list", json::object());
  if (!answer) return answer.error();
  std::vector<json::object> resources;
  if (json::value* list = answer->if_contains("resources"); list != nullptr && list->is_array()) {
    for (json::value& r : list->get_array()) {
      if (r.is_object()) resources.push_back(std::move(r.get_object()));
    }
  }
  return resources;
}

}  // namespace velloran::mcp
