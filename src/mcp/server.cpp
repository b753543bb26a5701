/*
 * Answers Model Context Protocol requests over JSON-RPC for a registered set of tools and
 * resources, in a handshake era (Legacy) and a stateless era (Modern). handle() takes one parsed
 * message, runs the hooks, and passes a request to dispatch(), which picks a method handler by
 * name and era. Each handler returns an Outcome, and handle() alone turns that into a reply or an
 * error on the sink; notifications go straight to the sink from the handlers. The tool table, its
 * name index and the resource list are read here without a lock, so addTool() and addResource()
 * must be finished before requests are served. The watcher count is the state that requests
 * themselves change, and it is atomic.
 */
#include "mcp/server.hpp"

#include <algorithm>
#include <charconv>
#include <exception>

#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/json_writer.hpp"
#include "core/text_format.hpp"

namespace velloran::mcp {

namespace json = boost::json;

// How a method handler ended. handle() looks at noReply first, then err, then result, so a set
// noReply suppresses the reply and the onError and onSuccess hooks whatever the other two hold.
struct Server::Outcome {
  std::string result;  // the whole response text when err is none
  core::Error err;     // carries an RpcError payload
  bool noReply = false;
};

namespace {

using Outcome = Server::Outcome;

// Every failure built here goes through rpcError(), so handle() can find the RpcError again with
// core::as and send its code and message. The cause travels along for the hooks and is not part of
// the message unless the caller put its text there.
Outcome fail(int c, std::string message, std::optional<json::value> data = std::nullopt, core::Error cause = {}) {
  Outcome o;
  o.err = rpcError(c, std::move(message), std::move(data), std::move(cause));
  return o;
}

// Meant for parameters of the wrong shape: it attaches errUnparsableMessage() as the cause.
// Well-formed parameters that name something unknown, such as a prompt or a resource, call fail()
// with the same code but without that cause.
Outcome badParams(std::string message) {
  return fail(code::kInvalidParams, "Invalid params: " + std::move(message), std::nullopt, errUnparsableMessage());
}

Outcome methodNotFound(std::string_view method) {
  return fail(code::kMethodNotFound, "Method not found: " + std::string(method));
}

// Optional string member: true when absent or a string (then copied to out).
bool optionalString(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return true;
  // On a wrong type out is left untouched, so a caller that discards the return value treats a
  // non-string just like an absent member.
  if (!v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}

// present becomes true for any object, even one without a usable name or version; a missing or
// non-object value gives an empty ClientInfo instead of an error. initialize() therefore rejects a
// non-object clientInfo itself before calling this.
ClientInfo readClientInfo(const json::value* v) {
  ClientInfo info;
  if (v == nullptr || !v->is_object()) return info;
  const json::object& o = v->get_object();
  info.present = true;
  (void)optionalString(o, "name", info.name);
  (void)optionalString(o, "version", info.version);
  return info;
}

// Returns null both when _meta is absent and when it is not an object, so callers need a single
// check. The pointer borrows from params and must not outlive it.
const json::object* metaOf(const json::object& params) {
  const json::value* m = params.if_contains("_meta");
  return m != nullptr ? m->if_object() : nullptr;
}

// Cursors are opaque to clients: the offset of the next page, encoded.
std::string encodeCursor(std::size_t offset) {
  // The prefix lets decodeCursor() tell a tools cursor from other text. With a page size of 50,
  // the first page's cursor encodes "tools:50", the index of the first tool not yet sent.
  return core::base64Encode("tools:" + std::to_string(offset), core::Base64::RawUrl);
}

// Returns nothing for any cursor that listTools() could not resume from: bad base64, a wrong
// prefix, no digits, trailing characters, a number too large for size_t, or an offset past the
// end. For example "tools:5x" fails because from_chars stops before the x. An offset equal to
// total is accepted and gives an empty page.
std::optional<std::size_t> decodeCursor(std::string_view cursor, std::size_t total) {
  auto raw = core::base64Decode(cursor, core::Base64::RawUrl);
  if (!raw) return std::nullopt;
  std::string_view s = *raw;
  if (s.substr(0, 6) != "tools:") return std::nullopt;
  s.remove_prefix(6);
  std::size_t offset = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), offset);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty() || offset > total) return std::nullopt;
  return offset;
}

// taskSupport(): what a tool's definition declares about tasks: "optional",
// "required", or "" (forbidden, or nothing said).
std::string_view taskSupport(const ToolDefinition& def) {
  if (!def.execution) return {};
  const json::value* v = def.execution->if_contains("taskSupport");
  if (v == nullptr || !v->is_string()) return {};
  // The view points into def, so it is valid only as long as the definition is. Any string other
  // than the two known ones counts as no task support.
  const std::string_view s = v->get_string();
  return s == "optional" || s == "required" ? s : std::string_view();
}

// declaresTasks(): whether a stateless-era request's client capabilities
// name the tasks extension.
bool declaresTasks(const json::object& params) {
  // Walks _meta, the client capabilities, "extensions" and the tasks extension, giving null as
  // soon as a step is missing or not an object. The last value must itself be an object: a bare
  // true does not count as a declaration.
  const json::object* meta = metaOf(params);
  const json::value* caps = meta != nullptr ? meta->if_contains(kMetaClientCapabilities) : nullptr;
  const json::value* ext = caps != nullptr && caps->is_object() ? caps->get_object().if_contains("extensions") : nullptr;
  const json::value* tasks = ext != nullptr && ext->is_object() ? ext->get_object().if_contains(kTasksExtension) : nullptr;
  return tasks != nullptr && tasks->is_object();
}

// writeTaskFields(): a task's members, named as `era` names them.
void writeTaskFields(core::JsonWriter& w, const Task& t, Era era) {
  const bool modern = era == Era::Modern;
  w.key("taskId").string(t.taskId).key("status").string(taskStatusName(t.status));
  if (!t.statusMessage.empty()) w.key("statusMessage").string(t.statusMessage);
  w.key("createdAt").string(core::formatRFC3339UTC(t.createdAt));
  w.key("lastUpdatedAt").string(core::formatRFC3339UTC(t.lastUpdatedAt));
  // The lifetime is always written, as null when the task has none, while the poll interval is
  // left out unless it is positive. A reader can thus tell "no limit given" from a missing field.
  w.key(modern ? "ttlMs" : "ttl");
  if (t.ttlMs) {
    w.number(*t.ttlMs);
  } else {
    w.null();
  }
  if (t.pollIntervalMs > 0) w.key(modern ? "pollIntervalMs" : "pollInterval").number(t.pollIntervalMs);
}

// taskFailure(): a task service's error as the JSON-RPC error it answers:
// the caller's mistakes are invalid params, anything else (the state could
// not be read) an internal error.
Outcome taskFailure(const core::Error& err) {
  // The text of err goes into the message and err itself is kept as the cause, so the hooks can
  // still see which kind of failure it was.
  if (core::as<UnknownTask>(err) || core::as<InvalidCursor>(err))
    return fail(code::kInvalidParams, "Invalid params: " + err.text(), std::nullopt, err);
  return fail(code::kInternalError, "Internal error: " + err.text(), std::nullopt, err);
}

bool isTaskMethod(std::string_view m) { return m.starts_with("tasks/"); }

// Stands in when handle() is given no sink, so that hooks and handlers run as usual without each
// having to check for null.
class NullSink final : public Sink {
 public:
  void notify(std::string) override {}
  void reply(std::string) override {}
};

}  // namespace

Server::Server(std::string name, std::string version, ServerOptions options)
    : name_(std::move(name)), version_(std::move(version)), options_(std::move(options)) {
  // Built once because name and version do not change afterwards; the stateless-era answers then
  // write this ready-made _meta object.
  json::object info;
  info["name"] = name_;
  info["version"] = version_;
  serverInfoMeta_[kMetaServerInfo] = std::move(info);
}

core::Error Server::addTool(ToolDefinition def, ToolHandler handler) {
  if (auto err = validateToolDefinition(def)) return err;
  if (!handler) return core::Error::New("tool " + core::quote(def.name) + " has no handler");
  if (byName_.contains(def.name)) return core::Error::New("tool " + core::quote(def.name) + " is already registered");
  // Wrapping runs from the last middleware to the first, which leaves the first one in the list
  // outermost. With middlewares A and B the stored handler is A(B(handler)), so A sees the call
  // first and the result last.
  for (auto it = options_.toolMiddlewares.rbegin(); it != options_.toolMiddlewares.rend(); ++it) {
    handler = (*it)(std::move(handler));
  }
  Tool t;
  // Both forms are serialized once here, so listTools() only joins strings. This has to happen
  // before def is moved into the tool on the lines below.
  t.legacyJson = writeToolDefinition(def, Era::Legacy);
  t.modernJson = writeToolDefinition(def, Era::Modern);
  t.def = std::move(def);
  t.handler = std::move(handler);
  // The index is the size before the push, which is the position the tool is about to take. The
  // name is read here because t is moved from on the next line; entries are not removed or
  // reordered in this code, so the index stays right.
  byName_.emplace(t.def.name, tools_.size());
  tools_.push_back(std::move(t));
  return {};
}

core::Error Server::addResource(Resource resource) {
  // Refusing an empty URI also matters to readResource(), which looks up an empty string when the
  // client sent no usable uri and relies on finding nothing.
  if (resource.uri.empty() || resource.name.empty()) return core::Error::New("a resource needs a URI and a name");
  for (const Resource& r : resourceList_) {
    if (r.uri == resource.uri) return core::Error::New("resource " + core::quote(resource.uri) + " is already registered");
  }
  resourceList_.push_back(std::move(resource));
  return {};
}

bool Server::hasTool(std::string_view name) const { return byName_.contains(std::string(name)); }

// The pointer borrows from the tool table, or is null for an unknown name; callers must not free
// it or keep it past the server's life.
const ToolDefinition* Server::findTool(std::string_view name) const {
  const auto it = byName_.find(std::string(name));
  return it == byName_.end() ? nullptr : &tools_[it->second].def;
}

json::object Server::capabilities(Era era, std::string_view version) const {
  json::object caps;
  if (!tools_.empty()) caps["tools"] = json::object{{"listChanged", true}};
  if (prompts_) caps["prompts"] = json::object();
  if (resources_ || !resourceList_.empty()) caps["resources"] = json::object();
  // Works on a copy, so adding the tasks extension for one answer does not change the configured
  // extensions_.
  json::object extensions = extensions_;
  if (tasks_ && era == Era::Modern) {
    // Task support is announced in one place per era: as an extension for the stateless era, as a
    // capability of its own for the handshake era. There the versions are dates written year
    // first, so comparing them as strings orders them by time: "2025-06-18" sorts before
    // "2025-11-25" and gets no tasks capability.
    extensions[kTasksExtension] = json::object();
  } else if (tasks_ && version >= std::string_view("2025-11-25")) {  // the first version with tasks
    caps["tasks"] = json::object{{"list", json::object()},
                                 {"cancel", json::object()},
                                 {"requests", json::object{{"tools", json::object{{"call", json::object()}}}}}};
  }
  if (!extensions.empty()) caps["extensions"] = std::move(extensions);
  return caps;
}

// Adds the closing members of a completed stateless-era result. Pass cacheable as false for
// answers that depend on a task's state, since true tells clients they may keep the answer for
// listTtlMs and share it.
void Server::writeModernMeta(core::JsonWriter& w, bool cacheable) const {
  w.key("resultType").string("complete");
  if (cacheable) w.key("ttlMs").number(options_.listTtlMs).key("cacheScope").string("public");
  w.key("_meta").value(serverInfoMeta_);
}

void Server::handle(const core::Context& ctx, Message msg, const std::shared_ptr<Sink>& sinkIn) const {
  const std::shared_ptr<Sink> sink = sinkIn ? sinkIn : std::make_shared<NullSink>();
  switch (msg.kind) {
    case Message::Kind::Response:
    case Message::Kind::Notification:  // initialized, cancelled (the transport's business), unknown: no answer
      return;
    case Message::Kind::Invalid:
      // An Invalid message must carry a rejection, because it is dereferenced without a check. It
      // is answered before any hook runs, unlike a rejected request further down, which still
      // passes through beforeAny and onError.
      sink->reply(writeErrorResponse(msg.id, *msg.rejection));
      return;
    case Message::Kind::Request: break;
  }

  const RequestInfo info{msg.id, msg.method, msg.era, msg.params};
  for (const auto& h : options_.hooks.beforeAny) h(ctx, info);

  Outcome out;
  if (msg.rejection) {
    out.err = core::Error::Of(*msg.rejection);
  } else {
    // Turns an exception from a handler into an error reply, so the client still gets an answer.
    // It also covers the hooks called inside dispatch(), such as beforeCallTool and
    // afterInitialize; beforeAny, onError and onSuccess run outside it.
    try {
      out = dispatch(ctx, msg, sink);
    } catch (const std::exception& e) {
      out = fail(code::kInternalError, std::string("Internal error: ") + e.what());
    } catch (...) {
      out = fail(code::kInternalError, "Internal error");
    }
  }
  if (out.noReply) return;

  if (out.err) {
    for (const auto& h : options_.hooks.onError) h(ctx, info, out.err);
    const RpcError* rpc = core::as<RpcError>(out.err);
    // An error without an RpcError payload has no code of its own, so it is reported as an
    // internal error with its text.
    sink->reply(rpc ? writeErrorResponse(msg.id, *rpc)
                    : writeErrorResponse(msg.id, code::kInternalError, out.err.text()));
    return;
  }
  for (const auto& h : options_.hooks.onSuccess) h(ctx, info);
  sink->reply(std::move(out.result));
}

Server::Outcome Server::dispatch(const core::Context& ctx, Message& msg, const std::shared_ptr<Sink>& sink) const {
  const std::string_view m = msg.method;
  // Methods both eras share.
  if (m == "tools/call") return callTool(ctx, msg, sink);
  if (m == "tools/list") return listTools(msg);
  if (m == "prompts/list") return emptyList(msg, "prompts");
  if (m == "resources/list") return listResources(msg);
  if (m == "resources/templates/list") return emptyList(msg, "resourceTemplates");
  if (m == "prompts/get") {
    std::string name;
    (void)optionalString(msg.params, "name", name);
    return fail(code::kInvalidParams, "Invalid params: unknown prompt " + core::quote(name));
  }
  if (m == "resources/read") return readResource(msg);

  // A stateless-era client reaches only tasks/get and tasks/cancel; its tasks/list or tasks/result
  // falls through to "method not found" below. taskMethod() and its helpers dereference tasks_
  // without checking, so this test must stay in front of them.
  if (tasks_ && isTaskMethod(m) && (msg.era == Era::Legacy || m == "tasks/get" || m == "tasks/cancel"))
    return taskMethod(ctx, msg);

  if (msg.era == Era::Modern) {
    if (m == "server/discover") return discover(ctx, msg);
    if (m == "subscriptions/listen") return listen(ctx, msg, sink);
    return methodNotFound(m);
  }
  if (m == "initialize") return initialize(ctx, msg);
  if (m == "ping") {
    ResponseWriter r(msg.id);
    return Outcome{r.finish(), {}, false};
  }
  // A discover request counts as handshake era when its envelope does not mark it as stateless, so
  // the answer names the two _meta members to supply instead of denying that the method exists.
  if (m == "server/discover")
    return fail(code::kInvalidParams,
                "Invalid params: server/discover needs _meta[\"" + std::string(kMetaProtocolVersion) +
                    "\"] and _meta[\"" + std::string(kMetaClientCapabilities) + "\"]");
  return methodNotFound(m);
}

Server::Outcome Server::initialize(const core::Context& ctx, const Message& msg) const {
  InitializeRequest req;
  const json::value* version = msg.params.if_contains("protocolVersion");
  if (version == nullptr || !version->is_string()) return badParams("initialize needs a string protocolVersion");
  req.protocolVersion = std::string(version->get_string());
  if (const json::value* caps = msg.params.if_contains("capabilities")) {
    if (!caps->is_object()) return badParams("initialize capabilities must be an object");
    req.capabilities = caps->get_object();
  }
  const json::value* info = msg.params.if_contains("clientInfo");
  if (info != nullptr && !info->is_object()) return badParams("initialize clientInfo must be an object");
  req.clientInfo = readClientInfo(info);

  InitializeResult res;
  // A version this server does not speak (a newer one included) gets the
  // newest handshake-era version; clients disconnect if they cannot use it.
  res.protocolVersion = isLegacyVersion(req.protocolVersion) ? req.protocolVersion : std::string(kLatestLegacyVersion);
  // Uses the negotiated version, not the requested one, so that the capabilities match the
  // protocol version the client is told.
  res.capabilities = capabilities(Era::Legacy, res.protocolVersion);
  res.serverName = name_;
  res.serverVersion = version_;
  res.instructions = instructions_;

  // The reply is written from the same values as res, which exists for the hooks. A member added
  // to one has to be added to the other, or the hooks see something else than the client.
  ResponseWriter r(msg.id);
  auto& w = r.w();
  w.key("protocolVersion").string(res.protocolVersion).key("capabilities").value(res.capabilities);
  w.key("serverInfo").beginObject().key("name").string(name_).key("version").string(version_).endObject();
  if (!instructions_.empty()) w.key("instructions").string(instructions_);
  Outcome out{r.finish(), {}, false};

  // The response text is already finished, so a hook cannot edit it. A hook that throws does
  // replace it, because handle() then answers with an internal error.
  for (const auto& h : options_.hooks.afterInitialize) h(ctx, msg.id, req, res);
  return out;
}

Server::Outcome Server::discover(const core::Context& ctx, const Message& msg) const {
  // The envelope was checked when the message was read.
  const json::object& meta = *metaOf(msg.params);
  DiscoverRequest req;
  req.protocolVersion = msg.protocolVersion;
  req.clientCapabilities = meta.at(kMetaClientCapabilities).get_object();
  req.clientInfo = readClientInfo(meta.if_contains(kMetaClientInfo));

  DiscoverResult res;
  for (std::string_view v : kModernVersions) res.supportedVersions.emplace_back(v);
  res.capabilities = capabilities(Era::Modern);
  res.instructions = instructions_;
  res.serverName = name_;
  res.serverVersion = version_;

  ResponseWriter r(msg.id);
  auto& w = r.w();
  w.key("supportedVersions").beginArray();
  for (const auto& v : res.supportedVersions) w.string(v);
  w.endArray().key("capabilities").value(res.capabilities);
  if (!instructions_.empty()) w.key("instructions").string(instructions_);
  writeModernMeta(w, true);
  Outcome out{r.finish(), {}, false};

  for (const auto& h : options_.hooks.afterDiscover) h(ctx, msg.id, req, res);
  return out;
}

Server::Outcome Server::listen(const core::Context& ctx, const Message& msg, const std::shared_ptr<Sink>& sink) const {
  // The tool list never changes after start-up, so no list-changed
  // notification will ever follow: the subscription is acknowledged for the
  // tool list, and nothing else is sent for it. The transport holds the
  // request open (a stream over HTTP) until the client ends it; no thread
  // waits for that. Tasks it names (the tasks extension) are watched: their
  // changes go out as notifications/tasks until each has ended.
  bool tools = false;
  std::vector<TaskService::Reading> watched;
  if (const json::value* n = msg.params.if_contains("notifications")) {
    if (!n->is_object()) return badParams("subscriptions/listen notifications must be an object");
    const json::object& wanted = n->get_object();
    // A value that is not a boolean is ignored rather than refused. With no tools registered the
    // wish is left out of the acknowledgement.
    if (const json::value* t = wanted.if_contains("toolsListChanged"); t && t->is_bool())
      tools = t->get_bool() && !tools_.empty();
    if (const json::value* ids = wanted.if_contains("taskIds"); ids && tasks_) {
      if (!ids->is_array()) return badParams("subscriptions/listen taskIds must be an array");
      if (ids->get_array().size() > kMaxWatchedTasks)
        return badParams("subscriptions/listen names more than " + std::to_string(kMaxWatchedTasks) + " taskIds");
      // All ids are checked before a watcher slot is taken, so the early returns above and here
      // have no slot to give back.
      for (const json::value& id : ids->get_array()) {
        if (!id.is_string()) return badParams("subscriptions/listen taskIds must be strings");
      }
      // Only the caller's own tasks are watched, by as many subscriptions
      // at once as kMaxTaskWatchers; the others are left out of the
      // acknowledgement, and their clients poll.
      if (watchers_.fetch_add(1) < kMaxTaskWatchers) {
        for (const json::value& id : ids->get_array()) {
          auto reading = tasks_->get(ctx, id.get_string());
          if (reading) watched.push_back(std::move(*reading));
        }
      }
      // The count was raised whether or not the limit allowed watching, so it is lowered here when
      // the limit was reached, the id list was empty or no task could be read. Otherwise the slot
      // stays taken until Release below gives it back.
      if (watched.empty()) watchers_.fetch_sub(1);
    }
  }
  // Assembled by hand around msg.id.json(), which is already JSON text. For id 7 with both wishes
  // granted, the notifications part reads {"toolsListChanged":true,"taskIds":["a","b"]}; with none
  // granted it is {} and the acknowledgement is still sent.
  std::string params = R"({"_meta":{"io.modelcontextprotocol/subscriptionId":)" + msg.id.json() + R"(},"notifications":{)";
  if (tools) params.append(R"("toolsListChanged":true)");
  if (!watched.empty()) {
    std::string ids;
    core::JsonWriter w(ids);
    w.beginArray();
    for (const auto& r : watched) w.string(r.task.taskId);
    w.endArray();
    params.append(tools ? "," : "").append(R"("taskIds":)").append(ids);
  }
  params.append("}}");
  // Must go out before watchTasks() starts, so that the client sees the acknowledgement ahead of
  // the first notifications/tasks.
  sink->notify(writeNotification("notifications/subscriptions/acknowledged", params));
  if (!watched.empty()) {
    // Returns the watcher slot when this block is left, also when watchTasks() throws. It must run
    // once per slot held, so it exists only on the path where the slot was kept above.
    struct Release {
      std::atomic<int>& n;
      ~Release() { n.fetch_sub(1); }
    } release{watchers_};
    // Runs on the calling thread and returns only when the watching is over; tools tells it to
    // leave the request open afterwards.
    return watchTasks(ctx, msg, sink, std::move(watched), tools);
  }
  Outcome out;
  out.noReply = true;
  return out;
}

// watchTasks(): sends each watched task as it stands, then again whenever
// its status or message changes, polling at the task's own interval, until
// every one has ended or the client went away. Then the subscription ends
// with its result, unless it also stands for the tool list.
Server::Outcome Server::watchTasks(const core::Context& ctx, const Message& msg, const std::shared_ptr<Sink>& sink,
                                   std::vector<TaskService::Reading> watched, bool holdOpen) const {
  const std::string subscription = R"({"io.modelcontextprotocol/subscriptionId":)" + msg.id.json() + "}";
  // Starts as empty strings, and a state always contains at least the line feed put between status
  // and message, so the first round sends every task once.
  std::vector<std::string> sent(watched.size());  // what was last sent of each: status and message
  std::vector<bool> ended(watched.size(), false);
  // One interval serves all watched tasks: the last one read in a round with a positive value sets
  // it, and 2000 ms applies until a task gives one. Tasks that have ended are skipped and no
  // longer influence it.
  std::int64_t intervalMs = 2000;
  for (bool first = true;; first = false) {
    bool all = true;
    for (std::size_t i = 0; i < watched.size(); ++i) {
      if (ended[i]) continue;
      // The first round uses the readings listen() has just made, so the tasks are not read twice
      // in a row.
      if (!first) {
        auto reading = tasks_->get(ctx, watched[i].task.taskId);
        if (!reading) {
          if (ctx.done()) break;
          all = false;  // not read this round; tried again at the next
          continue;
        }
        watched[i] = std::move(*reading);
      }
      const Task& t = watched[i].task;
      if (t.pollIntervalMs > 0) intervalMs = t.pollIntervalMs;
      // Only status and message count as a change; a task whose lastUpdatedAt alone moved is not
      // sent again.
      std::string state = std::string(taskStatusName(t.status)) + "\n" + t.statusMessage;
      if (state != sent[i]) {
        std::string params;
        core::JsonWriter w(params);
        w.beginObject();
        // On failure the half-written params is dropped and neither sent nor ended is updated, so
        // even a completed task is tried again after the next sleep. Marking it ended here would
        // close the subscription without its result.
        if (core::Error err = writeModernTask(ctx, msg.id, w, watched[i])) {
          all = false;  // the result could not be read: tried again at the next round
          continue;
        }
        w.key("_meta").raw(subscription).endObject();
        sink->notify(writeNotification("notifications/tasks", params));
        sent[i] = std::move(state);
      }
      // Reached only when the current state has been sent, now or in an earlier round, so a final
      // state is delivered before the task stops being polled.
      ended[i] = isTerminal(t.status);
      all = all && ended[i];
    }
    // Leaves without sleeping when every task has ended or the client is gone; sleepFor() giving
    // an error means the wait was cut short. The 100 ms floor keeps a tiny interval from turning
    // the loop into a busy one.
    if (all || ctx.done() || ctx.sleepFor(std::chrono::milliseconds(std::max<std::int64_t>(intervalMs, 100)))) break;
  }
  Outcome out;
  // A client that left gets no reply, and neither does one that also subscribed to the tool list,
  // since a result would end that subscription.
  if (ctx.done() || holdOpen) {
    out.noReply = true;
    return out;
  }
  ResponseWriter r(msg.id);
  r.w().key("resultType").string("complete").key("_meta").raw(subscription);
  out.result = r.finish();
  return out;
}

Server::Outcome Server::listTools(const Message& msg) const {
  std::size_t offset = 0;
  if (const json::value* c = msg.params.if_contains("cursor")) {
    if (!c->is_string()) return badParams("cursor must be a string");
    auto decoded = decodeCursor(c->get_string(), tools_.size());
    if (!decoded) return fail(code::kInvalidParams, "Invalid params: invalid cursor");
    offset = *decoded;
  }
  // A page size of 0 means one page with everything. With 120 tools and a page size of 50 the
  // pages start at 0, 50 and 100; the last is cut to 120 by the min below and carries no
  // nextCursor.
  const std::size_t page = options_.toolsPageSize == 0 ? tools_.size() : options_.toolsPageSize;
  const std::size_t end = std::min(tools_.size(), offset + page);
  const bool modern = msg.era == Era::Modern;

  std::size_t bytes = 0;
  // Only a capacity estimate, one separator per tool, so counting the handshake-era sizes for both
  // eras does not affect the output.
  for (std::size_t i = offset; i < end; ++i) bytes += tools_[i].legacyJson.size() + 1;
  std::string list;
  list.reserve(bytes + 2);
  list.push_back('[');
  for (std::size_t i = offset; i < end; ++i) {
    if (i > offset) list.push_back(',');
    list.append(modern ? tools_[i].modernJson : tools_[i].legacyJson);
  }
  list.push_back(']');

  ResponseWriter r(msg.id);
  auto& w = r.w();
  w.key("tools").raw(list);
  if (end < tools_.size()) w.key("nextCursor").string(encodeCursor(end));
  if (modern) writeModernMeta(w, true);
  return Outcome{r.finish(), {}, false};
}

// Answers with an empty array under the given key, whether or not the matching capability was
// announced, so a client that asks anyway gets a valid list instead of an error.
Server::Outcome Server::emptyList(const Message& msg, std::string_view key) const {
  ResponseWriter r(msg.id);
  r.w().key(key).beginArray().endArray();
  if (msg.era == Era::Modern) writeModernMeta(r.w(), true);
  return Outcome{r.finish(), {}, false};
}

Server::Outcome Server::listResources(const Message& msg) const {
  ResponseWriter r(msg.id);
  auto& w = r.w();
  w.key("resources").beginArray();
  for (const Resource& res : resourceList_) {
    w.beginObject().key("uri").string(res.uri).key("name").string(res.name);
    if (!res.title.empty()) w.key("title").string(res.title);
    if (!res.description.empty()) w.key("description").string(res.description);
    w.key("mimeType").string(res.mimeType);
    if (!res.meta.empty()) w.key("_meta").value(res.meta);
    w.endObject();
  }
  w.endArray();
  if (msg.era == Era::Modern) writeModernMeta(w, true);
  return Outcome{r.finish(), {}, false};
}

Server::Outcome Server::readResource(const Message& msg) const {
  std::string uri;
  (void)optionalString(msg.params, "uri", uri);
  // A missing or non-string uri has left the string empty, which matches no resource because
  // addResource() refuses empty URIs. The request then ends as an unknown resource, with the uri
  // repeated in the error's data.
  const auto it = std::find_if(resourceList_.begin(), resourceList_.end(),
                               [&](const Resource& res) { return res.uri == uri; });
  if (it == resourceList_.end()) {
    return fail(code::kInvalidParams, "Invalid params: unknown resource " + core::quote(uri),
                json::value(json::object{{"uri", uri}}));
  }
  ResponseWriter r(msg.id);
  auto& w = r.w();
  w.key("contents").beginArray().beginObject();
  w.key("uri").string(it->uri).key("mimeType").string(it->mimeType).key("text").string(it->text);
  if (!it->meta.empty()) w.key("_meta").value(it->meta);
  w.endObject().endArray();
  if (msg.era == Era::Modern) writeModernMeta(w, true);
  return Outcome{r.finish(), {}, false};
}

Server::Outcome Server::callTool(const core::Context& ctx, Message& msg, const std::shared_ptr<Sink>& sink) const {
  CallToolRequest req;
  const json::value* name = msg.params.if_contains("name");
  if (name == nullptr || !name->is_string()) return badParams("tools/call needs a string name");
  req.name = std::string(name->get_string());
  // Moves the arguments out to avoid copying a possibly large value, which is why msg is not const
  // here. Nothing below may read "arguments" from msg.params again; the task and _meta members are
  // untouched.
  if (json::value* args = msg.params.if_contains("arguments")) req.arguments = std::move(*args);
  if (const json::object* meta = metaOf(msg.params)) {
    req.meta = *meta;
    // Only string and integer tokens start progress reports; a token of another type is ignored
    // and the call runs without them. The token is kept as JSON text, so 7 and "7" stay different.
    if (const json::value* token = meta->if_contains("progressToken");
        token != nullptr && (token->is_string() || token->is_int64() || token->is_uint64())) {
      req.progress = std::make_shared<ProgressReporter>(core::toJson(*token), sink);
    }
  }
  // A handshake-era client asks for a task with a `task` member; a
  // stateless-era client declares that it takes them, and the server decides.
  bool wantsTask = false;
  if (!tasks_) {
    // A server without tasks ignores the member, as before tasks existed.
  } else if (msg.era == Era::Legacy) {
    if (const json::value* t = msg.params.if_contains("task")) {
      if (!t->is_object()) return badParams("tools/call task must be an object");
      wantsTask = true;
    }
  } else {
    wantsTask = declaresTasks(msg.params);
  }

  // Runs before the tool is looked up, so hooks also see calls to unknown tools. At this point
  // req.asTask has not been decided yet.
  for (const auto& h : options_.hooks.beforeCallTool) h(ctx, msg.id, req);

  const auto it = byName_.find(req.name);
  if (it == byName_.end()) return fail(code::kInvalidParams, "Unknown tool: " + core::quote(req.name));
  const Tool& tool = tools_[it->second];
  const bool supportsTasks = !taskSupport(tool.def).empty();
  // A handshake-era client asked for a task explicitly, so a tool that cannot run as one is an
  // error. A stateless-era client only said it can take tasks, so its call goes on as an ordinary
  // one.
  if (wantsTask && !supportsTasks && msg.era == Era::Legacy)
    return fail(code::kMethodNotFound, "Method not found: tool " + core::quote(req.name) + " does not run as a task");
  req.asTask = wantsTask && supportsTasks;

  core::Result<CallToolResult> result = runTool(ctx, msg.id, req, tool);
  if (!result) return fail(code::kInternalError, result.error().text(), std::nullopt, result.error());

  ResponseWriter r(msg.id);
  // Decided by what the handler returned, not by asTask. The stateless era writes the task's
  // fields at the top level with resultType "task"; the handshake era nests them under "task".
  if (result->task) {
    // The handle of the task the call started.
    if (msg.era == Era::Modern) {
      writeTaskFields(r.w(), *result->task, Era::Modern);
      r.w().key("resultType").string("task").key("_meta").value(serverInfoMeta_);
    } else {
      r.w().key("task").beginObject();
      writeTaskFields(r.w(), *result->task, Era::Legacy);
      r.w().endObject();
    }
    return Outcome{r.finish(), {}, false};
  }
  if (req.asTask && msg.era == Era::Legacy) {
    // The call ended before a task existed (its arguments were refused, or
    // the upstream refused the work): a handshake-era client that asked for
    // a task reads only a task or an error.
    std::string text = "the call ended before a task started";
    if (!result->content.empty() && result->content.front().type == Content::Type::Text)
      text += ": " + result->content.front().text;
    return fail(code::kInternalError, "Internal error: " + text);
  }
  // writeModernMeta() is not used here because it writes a _meta of its own; the server's info is
  // handed to the field writer instead, and resultType is added separately.
  if (msg.era == Era::Modern) {
    writeCallToolResultFields(r.w(), *result, &serverInfoMeta_);
    r.w().key("resultType").string("complete");
  } else {
    writeCallToolResultFields(r.w(), *result);
  }
  return Outcome{r.finish(), {}, false};
}

core::Result<CallToolResult> Server::runTool(const core::Context& ctx, const RequestId& id, CallToolRequest& req,
                                             const Tool& tool) const {
  // No progress report may follow the reply, even when the handler throws.
  struct FinishProgress {
    ProgressReporter* p;
    ~FinishProgress() {
      if (p) p->finish();
    }
  } finishProgress{req.progress.get()};
  core::Result<CallToolResult> result = tool.handler(ctx, req);
  // Ends progress before the afterCallTool hooks run. The guard calls finish() again on the way
  // out, so finish() has to tolerate a second call.
  if (req.progress) req.progress->finish();
  // A failed call skips the afterCallTool hooks; they see only calls that produced a result, which
  // may still be a task handle.
  if (!result) return result;
  for (const auto& h : options_.hooks.afterCallTool) h(ctx, id, req, *result);
  return result;
}

Server::Outcome Server::taskMethod(const core::Context& ctx, const Message& msg) const {
  const std::string_view m = msg.method;
  const Era era = msg.era;
  if (m == "tasks/list") {
    std::string cursor;
    if (!optionalString(msg.params, "cursor", cursor)) return badParams("cursor must be a string");
    auto page = tasks_->list(ctx, cursor);
    if (!page) return taskFailure(page.error());
    ResponseWriter r(msg.id);
    r.w().key("tasks").beginArray();
    for (const Task& t : page->tasks) {
      r.w().beginObject();
      writeTaskFields(r.w(), t, era);
      r.w().endObject();
    }
    r.w().endArray();
    if (!page->nextCursor.empty()) r.w().key("nextCursor").string(page->nextCursor);
    return Outcome{r.finish(), {}, false};
  }

  const json::value* idValue = msg.params.if_contains("taskId");
  if (idValue == nullptr || !idValue->is_string()) return badParams(std::string(m) + " needs a string taskId");
  // A view into msg.params, valid because msg is const and outlives this call.
  const std::string_view taskId = idValue->get_string();

  if (m == "tasks/cancel") {
    auto cancelled = tasks_->cancel(ctx, taskId);
    if (!cancelled) return taskFailure(cancelled.error());
    ResponseWriter r(msg.id);
    if (era == Era::Modern) {  // an acknowledgement, also for a task that had ended
      writeModernMeta(r.w(), false);
      return Outcome{r.finish(), {}, false};
    }
    // The handshake era treats cancelling an ended task as the caller's mistake, while the
    // stateless era above acknowledges it either way.
    if (!cancelled->cancelledNow) {
      return fail(code::kInvalidParams, "Invalid params: cannot cancel task " + core::quote(taskId) +
                                            ": it is already " + std::string(taskStatusName(cancelled->task.status)));
    }
    writeTaskFields(r.w(), cancelled->task, era);
    return Outcome{r.finish(), {}, false};
  }

  if (m == "tasks/get") {
    auto reading = tasks_->get(ctx, taskId);
    if (!reading) return taskFailure(reading.error());
    // The handshake era gets the status alone and fetches the result with tasks/result; the
    // stateless era has no such method, so taskResult() inlines it.
    if (era == Era::Legacy) {
      ResponseWriter r(msg.id);
      writeTaskFields(r.w(), reading->task, era);
      return Outcome{r.finish(), {}, false};
    }
    return taskResult(ctx, msg, *reading);
  }

  if (m == "tasks/result") {
    // The result once the task has ended: a requester may ask early and
    // wait, so this polls at the task's own interval until then.
    for (;;) {
      // Read afresh on each round, since the status can change while this waits. Unlike
      // watchTasks(), a failed read ends the request at once instead of being retried.
      auto reading = tasks_->get(ctx, taskId);
      if (!reading) return taskFailure(reading.error());
      if (isTerminal(reading->task.status)) return taskResult(ctx, msg, *reading);
      // A task without an interval has 0 here, and the floor makes that 100 ms instead of a loop
      // that never pauses.
      const auto interval = std::chrono::milliseconds(std::max<std::int64_t>(reading->task.pollIntervalMs, 100));
      if (core::Error err = ctx.sleepFor(interval)) {
        Outcome out;
        out.noReply = true;  // the client went away or the call was cancelled
        return out;
      }
    }
  }
  return methodNotFound(m);
}

// writeModernTask(): a task's members as the stateless era writes them
// (tasks/get, notifications/tasks), with the tool's result inlined once it
// completed; an error when that result could not be had.
core::Error Server::writeModernTask(const core::Context& ctx, const RequestId& id, core::JsonWriter& w,
                                    const TaskService::Reading& reading) const {
  // The result is fetched before anything is written, so on an error w is still as the caller left
  // it. The caller opens and closes the object around these members.
  auto result = completedResult(ctx, id, reading);
  if (!result) return result.error();
  writeTaskFields(w, reading.task, Era::Modern);
  if (*result) {
    w.key("result").beginObject();
    writeCallToolResultFields(w, **result);
    w.key("resultType").string("complete");
    w.endObject();
  }
  return {};
}

// completedResult(): the result of a completed task, by its result call;
// none for a task that has not completed.
core::Result<std::optional<CallToolResult>> Server::completedResult(const core::Context& ctx, const RequestId& id,
                                                                    const TaskService::Reading& reading) const {
  if (reading.task.status != TaskStatus::Completed) return std::optional<CallToolResult>();
  // A completed task does not hold its result here; the reading names a registered tool and the
  // arguments that produce it. Without that name, or when the tool is not registered, there is
  // nothing to call and the request fails.
  if (!reading.resultTool) return core::Error::New("the task's result is not available");
  const auto it = byName_.find(*reading.resultTool);
  if (it == byName_.end()) {
    return core::Error::New("the task's result comes from " + core::quote(*reading.resultTool) +
                            ", which this server does not offer");
  }
  // A new request for the result tool, with no progress reporter and without asTask set here. It
  // runs through the same hooks as a client's call, under the id of the request being answered,
  // and it runs again each time the result is asked for, since nothing is cached here.
  CallToolRequest req;
  req.name = *reading.resultTool;
  req.arguments = reading.resultArguments;
  for (const auto& h : options_.hooks.beforeCallTool) h(ctx, id, req);
  auto got = runTool(ctx, id, req, tools_[it->second]);
  if (!got) return got.error();
  return std::optional<CallToolResult>(std::move(*got));
}

// taskResult(): tasks/result (handshake era) or tasks/get (stateless era,
// whose answer inlines the result) of a task that may have ended.
Server::Outcome Server::taskResult(const core::Context& ctx, const Message& msg,
                                   const TaskService::Reading& reading) const {
  const Task& task = reading.task;
  ResponseWriter r(msg.id);
  auto& w = r.w();
  if (msg.era == Era::Modern) {
    // Returning an error here discards the response writer r together with anything it holds.
    if (core::Error err = writeModernTask(ctx, msg.id, w, reading))
      return fail(code::kInternalError, "Internal error: " + err.text(), std::nullopt, err);
    writeModernMeta(w, false);
    return Outcome{r.finish(), {}, false};
  }
  // Covers tasks that ended without completing, such as failed or cancelled ones, and makes the
  // double dereference below valid: for a completed task completedResult() gives either an error
  // or a filled optional.
  if (task.status != TaskStatus::Completed) {
    return fail(code::kInvalidParams, "Invalid params: task " + core::quote(task.taskId) + " has no result: it is " +
                                          std::string(taskStatusName(task.status)));
  }
  auto result = completedResult(ctx, msg.id, reading);
  if (!result) return fail(code::kInternalError, "Internal error: " + result.error().text(), std::nullopt, result.error());
  // Passed to the field writer as extra metadata, so the client can match this result to the task
  // it came from.
  const json::object related{{"io.modelcontextprotocol/related-task", json::object{{"taskId", task.taskId}}}};
  writeCallToolResultFields(w, **result, &related);
  return Outcome{r.finish(), {}, false};
}

}  // namespace velloran::mcp
