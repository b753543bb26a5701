// File: mcp/server.hpp
//
// Server: the MCP server of this process, independent of its transport. It
// holds the identity (name, version, instructions), the registered tools and
// the call pipeline (tool-handler middlewares and lifecycle hooks), and
// answers one classified message at a time:
//
//   mcp::ServerOptions opts;
//   opts.toolMiddlewares = {recoverMiddleware};       // the first one is the outermost
//   opts.hooks.beforeCallTool.push_back(logCall);
//   auto server = std::make_shared<mcp::Server>("velloranapi-mcp", "1.16.1", std::move(opts));
//   if (auto err = server->addTool(def, handler)) return err;
//   server->setInstructions(text);
//   // per message, on any thread:
//   server->handle(ctx, mcp::parseMessage(line), sink);
//
// Both protocol eras are served at once: each message is classified on its
// own (see parseMessage). Registration (addTool, setInstructions, declare*)
// happens before serving; after that the server is read-only and handle() may
// run on any number of threads at once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/protocol.hpp"
#include "mcp/sink.hpp"

namespace velloran::mcp {

// A tool handler and a tool-handler middleware (a function from the next
// handler to a handler).
using ToolHandler = std::function<core::Result<CallToolResult>(const core::Context&, const CallToolRequest&)>;
using ToolMiddleware = std::function<ToolHandler(ToolHandler next)>;

// RequestInfo: what every request hook learns about the request.
struct RequestInfo {
  const RequestId& id;
  std::string_view method;
  Era era;
  const boost::json::object& params;
};

// Hooks: the lifecycle hooks, each list run in order.
struct Hooks {
  // Before any request is answered (after it was read as a request).
  std::vector<std::function<void(const core::Context&, const RequestInfo&)>> beforeAny;
  // A request answered with a result.
  std::vector<std::function<void(const core::Context&, const RequestInfo&)>> onSuccess;
  // A request answered with a JSON-RPC error; `err` carries an RpcError
  // payload and wraps the cause (a handler's error, errUnparsableMessage()).
  std::vector<std::function<void(const core::Context&, const RequestInfo&, const core::Error& err)>> onError;
  // Before a tool call runs (also for unknown tools).
  std::vector<std::function<void(const core::Context&, const RequestId&, const CallToolRequest&)>> beforeCallTool;
  // After a tool handler produced a result (error results included); each
  // hook may change the result and sees the changes of the ones before.
  std::vector<std::function<void(const core::Context&, const RequestId&, const CallToolRequest&, CallToolResult&)>>
      afterCallTool;
  // After an initialize request was answered with a result.
  std::vector<
      std::function<void(const core::Context&, const RequestId&, const InitializeRequest&, const InitializeResult&)>>
      afterInitialize;
  // After a server/discover request was answered with a result.
  std::vector<
      std::function<void(const core::Context&, const RequestId&, const DiscoverRequest&, const DiscoverResult&)>>
      afterDiscover;
};

struct ServerOptions {
  std::vector<ToolMiddleware> toolMiddlewares;  // the first one given is the outermost
  Hooks hooks;
  // Tools per tools/list page; 0 puts every tool on one page (clients that
  // read only the first page then still see every tool).
  std::size_t toolsPageSize = 0;
  // ttlMs of cacheable stateless-era results (tool lists, discover).
  std::int64_t listTtlMs = 0;
};

class Server {
 public:
  // A subscription watches at most kMaxWatchedTasks tasks, and at most
  // kMaxTaskWatchers subscriptions watch tasks at once (each holds a worker
  // while it does).
  static constexpr std::size_t kMaxWatchedTasks = 32;
  static constexpr int kMaxTaskWatchers = 16;

  Server(std::string name, std::string version, ServerOptions options = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& name() const noexcept { return name_; }
  const std::string& version() const noexcept { return version_; }
  const std::string& instructions() const noexcept { return instructions_; }
  void setInstructions(std::string text) { instructions_ = std::move(text); }

  // Server::setTasks(): serves tasks (mcp/tasks.hpp) through `service`:
  // announces them in both eras and answers the tasks/* methods. Tools
  // that declare task support then get CallToolRequest::asTask when the
  // client can take a task.
  void setTasks(std::shared_ptr<TaskService> service) { tasks_ = std::move(service); }
  bool servesTasks() const noexcept { return tasks_ != nullptr; }

  // Server::declarePrompts() / declareResources(): announce the capability;
  // the lists are always answered (the prompt list is always empty).
  void declarePrompts() { prompts_ = true; }
  void declareResources() { resources_ = true; }

  // Server::addResource(): serves a resource (resources/list, resources/read)
  // and announces the resources capability. Fails for an empty or repeated
  // URI or a resource without a name.
  core::Error addResource(Resource resource);
  const std::vector<Resource>& resources() const noexcept { return resourceList_; }

  // Server::declareExtension(): announces an extension in both eras, under
  // capabilities.extensions, with its settings.
  void declareExtension(std::string id, boost::json::object settings) { extensions_[id] = std::move(settings); }

  // Server::addTool(): registers a tool; announces the tools capability with
  // list-changed notifications. The definition is validated and written out
  // once, here. The middlewares wrap `handler` now, not per call.
  core::Error addTool(ToolDefinition def, ToolHandler handler);

  std::size_t toolCount() const noexcept { return tools_.size(); }
  bool hasTool(std::string_view name) const;
  // Server::findTool(): the definition of a registered tool, as registered;
  // nullptr when there is none. Valid as long as the server lives.
  const ToolDefinition* findTool(std::string_view name) const;
  // Server::capabilities(): the capabilities object of initialize (for the
  // answered `version`) or, for the stateless era, of discover.
  boost::json::object capabilities(Era era = Era::Legacy, std::string_view version = kLatestLegacyVersion) const;

  // Server::handle(): answers one message through `sink`, on the calling
  // thread. Requests get exactly one reply unless `ctx` was cancelled by the
  // client; notifications and responses get none.
  void handle(const core::Context& ctx, Message msg, const std::shared_ptr<Sink>& sink) const;

  struct Outcome;  // internal: a response text, an error, or no reply

 private:
  struct Tool {
    ToolDefinition def;
    ToolHandler handler;  // wrapped by the middlewares
    std::string legacyJson;
    std::string modernJson;
  };
  Outcome dispatch(const core::Context& ctx, Message& msg, const std::shared_ptr<Sink>& sink) const;
  Outcome initialize(const core::Context& ctx, const Message& msg) const;
  Outcome discover(const core::Context& ctx, const Message& msg) const;
  Outcome listTools(const Message& msg) const;
  Outcome callTool(const core::Context& ctx, Message& msg, const std::shared_ptr<Sink>& sink) const;
  Outcome listen(const core::Context& ctx, const Message& msg, const std::shared_ptr<Sink>& sink) const;
  Outcome emptyList(const Message& msg, std::string_view key) const;
  Outcome listResources(const Message& msg) const;
  Outcome readResource(const Message& msg) const;
  core::Result<CallToolResult> runTool(const core::Context& ctx, const RequestId& id, CallToolRequest& req,
                                       const Tool& tool) const;
  Outcome taskMethod(const core::Context& ctx, const Message& msg) const;
  Outcome taskResult(const core::Context& ctx, const Message& msg, const TaskService::Reading& reading) const;
  core::Result<std::optional<CallToolResult>> completedResult(const core::Context& ctx, const RequestId& id,
                                                              const TaskService::Reading& reading) const;
  core::Error writeModernTask(const core::Context& ctx, const RequestId& id, core::JsonWriter& w,
                              const TaskService::Reading& reading) const;
  Outcome watchTasks(const core::Context& ctx, const Message& msg, const std::shared_ptr<Sink>& sink,
                     std::vector<TaskService::Reading> watched, bool holdOpen) const;
  void writeModernMeta(core::JsonWriter& w, bool cacheable) const;

  std::string name_;
  std::string version_;
  std::string instructions_;
  ServerOptions options_;
  bool prompts_ = false;
  bool resources_ = false;
  std::shared_ptr<TaskService> tasks_;
  boost::json::object extensions_;
  std::vector<Resource> resourceList_;
  mutable std::atomic<int> watchers_{0};  // subscriptions watching tasks now
  std::vector<Tool> tools_;
  std::unordered_map<std::string, std::size_t> byName_;
  boost::json::object serverInfoMeta_;  // {"io.modelcontextprotocol/serverInfo": {...}}
};

}  // namespace velloran::mcp
