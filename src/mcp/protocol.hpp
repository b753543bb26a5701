// File: mcp/protocol.hpp
//
// The MCP records this server reads and writes: protocol versions, request
// ids, JSON-RPC errors, tool definitions, tool calls and their results, and
// the initialize and discover exchanges of the two protocol eras.
//
//   mcp::ToolDefinition def;
//   def.name = "whois";
//   def.inputSchema = boost::json::parse(R"({"type":"object","properties":{}})").as_object();
//   mcp::CallToolResult r = mcp::CallToolResult::text("hello");
//
// Eras: the handshake era (initialize, then plain requests; versions
// 2024-11-05 to 2025-11-25) and the stateless era (2026-07-28), where every
// request carries its protocol version and client capabilities in
// `params._meta`. One server answers both, message by message.
#pragma once

#include <array>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "mcp/tasks.hpp"

namespace velloran::core {
class JsonWriter;
}

namespace velloran::mcp {

class ProgressReporter;

// Protocol versions, newest first.
inline constexpr std::array<std::string_view, 4> kLegacyVersions{"2025-11-25", "2025-06-18", "2025-03-26",
                                                                 "2024-11-05"};
inline constexpr std::array<std::string_view, 1> kModernVersions{"2026-07-28"};
inline constexpr std::string_view kLatestLegacyVersion = "2025-11-25";

// The `_meta` keys of the stateless era.
inline constexpr std::string_view kMetaProtocolVersion = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kMetaClientCapabilities = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kMetaClientInfo = "io.modelcontextprotocol/clientInfo";
inline constexpr std::string_view kMetaServerInfo = "io.modelcontextprotocol/serverInfo";

enum class Era { Legacy, Modern };

bool isLegacyVersion(std::string_view v);
bool isModernVersion(std::string_view v);

// JSON-RPC and MCP error codes.
namespace code {
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kHeaderMismatch = -32020;
inline constexpr int kMissingRequiredClientCapability = -32021;
inline constexpr int kUnsupportedProtocolVersion = -32022;
}  // namespace code

// RequestId: a request's id as the client wrote it (a string or an integer),
// kept as the JSON token that is written back, so integers of any size and
// strings come back exactly. Absent for notifications and unreadable messages.
class RequestId {
 public:
  RequestId() = default;
  static RequestId ofString(std::string_view s);
  static RequestId ofInteger(std::int64_t n);
  // RequestId::ofToken(): an integer id given as its JSON text (any size).
  static RequestId ofIntegerToken(std::string_view digits);

  bool present() const noexcept { return !json_.empty(); }
  bool isString() const noexcept { return isString_; }
  // The JSON token to echo: "\"abc\"" or "42". Empty when absent.
  const std::string& json() const noexcept { return json_; }
  // The id in its default print form: the string itself, or the number.
  const std::string& display() const noexcept { return display_; }

  friend bool operator==(const RequestId& a, const RequestId& b) { return a.json_ == b.json_; }

 private:
  std::string json_;
  std::string display_;
  bool isString_ = false;
};

// RpcError: a JSON-RPC error answer. As a core::Error payload it keeps the
// error that caused it reachable (core::is/as walk into `cause`).
struct RpcError {
  int code = 0;
  std::string message;
  std::optional<boost::json::value> data;
  core::Error cause;

  std::string text() const { return message; }
  std::vector<core::Error> causes() const {
    if (cause) return {cause};
    return {};
  }
};

// rpcError(): an Error carrying an RpcError payload.
core::Error rpcError(int code, std::string message, std::optional<boost::json::value> data = std::nullopt,
                     core::Error cause = {});

// errUnparsableMessage(): wrapped into the error of a request whose params do
// not fit its method (a tools/call without a name, a cursor that is not a
// string, ...), so hooks can tell such failures from the others.
const core::Error& errUnparsableMessage();

// ---------------------------------------------------------------------------
// Tool definitions.

struct ToolAnnotations {
  std::string title;  // omitted when empty
  std::optional<bool> readOnlyHint;
  std::optional<bool> destructiveHint;
  std::optional<bool> idempotentHint;
  std::optional<bool> openWorldHint;

  bool empty() const {
    return title.empty() && !readOnlyHint && !destructiveHint && !idempotentHint && !openWorldHint;
  }
};

struct Icon {
  std::string src;
  std::string mimeType;            // omitted when empty
  std::vector<std::string> sizes;  // omitted when empty
  std::string theme;               // "light" or "dark"; omitted when empty
};

// ToolDefinition: the MCP tool record. Written in this field order; empty
// optional parts are left out, and `defer_loading` only appears when true.
// Schemas are decoded objects, so their keys come out sorted.
struct ToolDefinition {
  std::string name;
  std::string title;
  std::string description;
  boost::json::object inputSchema;  // must have "type": "object"
  std::optional<boost::json::object> outputSchema;
  ToolAnnotations annotations;
  bool deferLoading = false;
  std::vector<Icon> icons;
  std::optional<boost::json::object> execution;  // handshake era only
  boost::json::object meta;                      // `_meta`; omitted when empty
};

// Resource: a resource this server serves: listed by resources/list, its
// contents (one text) answered by resources/read. `meta` is written as the
// `_meta` of the listing and of the contents; omitted when empty.
struct Resource {
  std::string uri;
  std::string name;
  std::string title;        // omitted when empty
  std::string description;  // omitted when empty
  std::string mimeType;
  std::string text;
  boost::json::object meta;
};

// validateToolDefinition(): the checks a definition must pass to be
// registered (a name, object schemas); clients refuse a whole tool list that
// breaks them.
core::Error validateToolDefinition(const ToolDefinition& def);

// writeToolDefinition(): the definition as compact JSON for the given era
// (the stateless era has no `execution`).
std::string writeToolDefinition(const ToolDefinition& def, Era era);

// ---------------------------------------------------------------------------
// Tool calls.

struct Content {
  enum class Type { Text, Image };
  Type type = Type::Text;
  std::string text;      // Text
  // The text is JSON that core::JsonWriter wrote with Hidden::Drop (see
  // response::JSON): it holds no hidden character to clean away, and is
  // written into the answer by the cheap path for the writer's own text.
  // Whoever changes `text` otherwise clears it.
  bool cleanJSON = false;
  std::string data;      // Image: standard padded base64
  std::string mimeType;  // Image
  std::optional<boost::json::object> annotations;
  std::optional<boost::json::object> meta;

  static Content makeText(std::string text);
  static Content makeImage(std::string base64Data, std::string mimeType);
};

// CallToolRequest: what a tool handler receives.
struct CallToolRequest {
  std::string name;
  // The `arguments` member as sent; an empty object when it was absent. It
  // is not necessarily an object: binding decides what to do with others.
  boost::json::value arguments = boost::json::object();
  boost::json::object meta;  // `params._meta` as sent (progress token, envelope)
  // Set when the request carried a progress token: reports progress to the
  // client while the call runs. Null otherwise.
  std::shared_ptr<ProgressReporter> progress;
  // Set when the client takes a task for this call and the tool declares
  // task support: the handler may answer at once with a task (see
  // mcp/tasks.hpp) instead of waiting for its work.
  bool asTask = false;

  // Number of members of `arguments`, 0 when it is not an object.
  std::size_t argumentCount() const {
    const auto* o = arguments.if_object();
    return o ? o->size() : 0;
  }
};

// CallToolResult: content items, the error flag (written only when true),
// optional structured content, and `_meta` whose fields are written at its
// top level.
struct CallToolResult {
  std::vector<Content> content;
  bool isError = false;
  std::optional<boost::json::value> structuredContent;
  boost::json::object meta;
  // A task the call started instead of answering (only when the request
  // had asTask); the server then answers with the task's handle.
  std::optional<Task> task;

  static CallToolResult text(std::string text);
  static CallToolResult errorText(std::string text);
  static CallToolResult started(Task task);
};

// writeCallToolResultFields(): the members of a result object (the caller
// has opened it). `extraMeta` (the stateless era's serverInfo) is merged
// into `_meta`.
void writeCallToolResultFields(core::JsonWriter& w, const CallToolResult& r,
                               const boost::json::object* extraMeta = nullptr);

// encodedSize(): the bytes `r` takes on the wire as a JSON-RPC answer, to
// within a few dozen bytes per content item, counted without writing it.
std::size_t encodedSize(const CallToolResult& r);

// ---------------------------------------------------------------------------
// Initialize and discover.

struct ClientInfo {
  std::string name;
  std::string version;
  bool present = false;
};

struct InitializeRequest {
  std::string protocolVersion;       // as requested
  boost::json::object capabilities;  // the client's
  ClientInfo clientInfo;
};

struct InitializeResult {
  std::string protocolVersion;       // as answered
  boost::json::object capabilities;  // the server's
  std::string serverName;
  std::string serverVersion;
  std::string instructions;
};

struct DiscoverRequest {
  std::string protocolVersion;  // from the request's `_meta`
  boost::json::object clientCapabilities;
  ClientInfo clientInfo;
};

struct DiscoverResult {
  std::vector<std::string> supportedVersions;
  boost::json::object capabilities;
  std::string instructions;
  std::string serverName;
  std::string serverVersion;
};

}  // namespace velloran::mcp
