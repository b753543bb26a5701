// File: mcp/jsonrpc.hpp
//
// Reading one JSON-RPC message and writing answers. `parseMessage` is the
// whole inbound decision for one message, independent of the transport: is it
// JSON, is it a request, a notification or a response, is its id usable,
// which protocol era does it claim, is its stateless-era envelope sound. The
// transport (stdio lines, one HTTP POST) then hands the message to
// Server::handle.
//
//   mcp::Message m = mcp::parseMessage(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
//   m.kind == mcp::Message::Kind::Request;  m.id.json() == "1";  m.era == mcp::Era::Legacy;
#pragma once

#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/protocol.hpp"

namespace velloran::core {
class JsonWriter;
}

namespace velloran::mcp {

// Message: one classified inbound message.
struct Message {
  enum class Kind {
    Request,       // has an id and a method
    Notification,  // a method without an id: never answered
    Response,      // a result or error sent to us: ignored
    Invalid,       // unusable: answered with `rejection` (with `id` when it was readable)
  };
  Kind kind = Kind::Invalid;
  RequestId id;
  std::string method;
  boost::json::object params;  // `{}` when absent
  bool batch = false;          // the text was a JSON array

  // Era: Modern when `params._meta` claims a protocol version.
  Era era = Era::Legacy;
  std::string protocolVersion;  // the claimed version (Modern only)

  // Set when the message must be refused: for Invalid messages, and for
  // requests whose params or stateless-era envelope are unusable (the
  // server still runs its request hooks for those). Notifications with a
  // rejection are dropped silently.
  std::optional<RpcError> rejection;
};

// parseMessage(): classifies one message text (a stdio line, an HTTP body).
// Arrays (batches) are refused as a whole with -32600.
Message parseMessage(std::string_view text);

// Answers, each a complete JSON text without a trailing newline. An absent
// id is left out (clients of the stdio transport refuse `"id": null`).
std::string writeErrorResponse(const RequestId& id, const RpcError& err);
std::string writeErrorResponse(const RequestId& id, int code, std::string_view message);

// ResponseWriter: a success response built field by field:
//   ResponseWriter r(id);  r.w().key("tools").beginArray()...;  std::string s = r.finish();
class ResponseWriter {
 public:
  explicit ResponseWriter(const RequestId& id);
  ~ResponseWriter();
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;
  // The writer, positioned inside the `result` object.
  core::JsonWriter& w() { return *writer_; }
  // Closes the result and the envelope and returns the text.
  std::string finish();

 private:
  std::string out_;
  std::unique_ptr<core::JsonWriter> writer_;
};

// writeNotification(): {"jsonrpc":"2.0","method":...,"params":<paramsJson>}.
std::string writeNotification(std::string_view method, std::string_view paramsJson);

}  // namespace velloran::mcp
