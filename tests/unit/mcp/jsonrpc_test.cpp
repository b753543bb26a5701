// Reading one message: kinds, ids, errors and the era a message claims.
#include <gtest/gtest.h>

#include "core/json_writer.hpp"
#include "mcp/jsonrpc.hpp"

namespace velloran::mcp {
namespace {

using Kind = Message::Kind;

// One message and what parsing it must yield. The era follows the claim, not its validity: a
// numeric protocolVersion still gives Era::Modern with -32602, while a _meta holding just a
// progressToken stays Era::Legacy.
struct ParseCase {
  const char* name;
  const char* text;
  Kind kind;
  const char* id;   // the id token echoed; "" for none
  int code;         // rejection code; 0 for none
  Era era;
};

// Has no clientInfo, unlike the fixture's envelope. The "modern claim" row expects no rejection,
// which shows that clientInfo may be left out.
constexpr const char* kEnvelope =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";

// Runs a table of single messages through parseMessage() and compares kind, id, rejection code and
// era for each.
TEST(ParseMessage, KindsIdsAndRejections) {
  // Balanced brackets, so the text is well-formed JSON and fails for its depth alone. It must come
  // back as -32700, not as the -32600 that a shallow array gets. Both strings are named locals
  // because the rows keep their c_str() pointers, which have to stay valid through the loop.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  const std::string modernOk = std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{)") + kEnvelope + "}}";
  // A rejection does not by itself make a message Invalid: params that are an array, or a bad
  // envelope, leave Kind::Request with its id, so the error can still be addressed to the caller.
  // Invalid rows keep an id that could be read, such as "3" beside the wrong jsonrpc, and expect
  // "" for null, 1.5 and 1e3. Integers past 64 bits come back digit for digit, which a conversion
  // to double would spoil.
  const ParseCase cases[] = {
      {"request without params", R"({"method":"tools/list","jsonrpc":"2.0","id":1})", Kind::Request, "1", 0, Era::Legacy},
      {"string id kept", R"({"jsonrpc":"2.0","id":"a\"b","method":"ping"})", Kind::Request, R"("a\"b")", 0, Era::Legacy},
      {"negative id", R"({"jsonrpc":"2.0","id":-7,"method":"ping"})", Kind::Request, "-7", 0, Era::Legacy},
      {"id beyond 64 bits kept exact", R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})",
       Kind::Request, "123456789012345678901234567890", 0, Era::Legacy},
      {"largest unsigned id", R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})", Kind::Request,
       "18446744073709551615", 0, Era::Legacy},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", Kind::Notification, "", 0,
       Era::Legacy},
      {"response is ignored", R"({"jsonrpc":"2.0","id":4,"result":{}})", Kind::Response, "4", 0, Era::Legacy},
      {"not JSON", R"({"jsonrpc":"2.0",)", Kind::Invalid, "", -32700, Era::Legacy},
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", Kind::Invalid, "", -32600, Era::Legacy},
      {"empty batch", "[]", Kind::Invalid, "", -32600, Era::Legacy},
      {"not an object", "42", Kind::Invalid, "", -32600, Era::Legacy},
      {"wrong jsonrpc keeps the id", R"({"jsonrpc":"1.0","id":3,"method":"ping"})", Kind::Invalid, "3", -32600,
       Era::Legacy},
      {"null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", Kind::Invalid, "", -32600, Era::Legacy},
      {"fractional id", R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", Kind::Invalid, "", -32600, Era::Legacy},
      {"exponent id", R"({"jsonrpc":"2.0","id":1e3,"method":"ping"})", Kind::Invalid, "", -32600, Era::Legacy},
      {"missing method", R"({"jsonrpc":"2.0","id":9})", Kind::Invalid, "9", -32600, Era::Legacy},
      {"method not a string", R"({"jsonrpc":"2.0","id":9,"method":7})", Kind::Invalid, "9", -32600, Era::Legacy},
      {"params not an object", R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":[1]})", Kind::Request, "2",
       -32602, Era::Legacy},
      {"progress token alone is no claim", R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"_meta":{"progressToken":1}}})",
       Kind::Request, "2", 0, Era::Legacy},
      {"modern claim", modernOk.c_str(), Kind::Request, "1", 0, Era::Modern},
      {"modern version not a string",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":20260728,"io.modelcontextprotocol/clientCapabilities":{}}}})",
       Kind::Request, "1", -32602, Era::Modern},
      {"modern without capabilities",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
       Kind::Request, "1", -32602, Era::Modern},
      {"modern with a malformed clientInfo",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/clientInfo":{"name":1}}}})",
       Kind::Request, "1", -32602, Era::Modern},
      {"modern claim of an unknown version",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2099-01-01","io.modelcontextprotocol/clientCapabilities":{}}}})",
       Kind::Request, "1", -32022, Era::Modern},
      {"modern claim of a handshake-era version",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25","io.modelcontextprotocol/clientCapabilities":{}}}})",
       Kind::Request, "1", -32022, Era::Modern},
      {"deeply nested", deep.c_str(), Kind::Invalid, "", -32700,
       Era::Legacy},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Message m = parseMessage(c.text);
    EXPECT_EQ(m.kind, c.kind);
    // json() gives the id as a JSON token, so a string id keeps its quotes and escapes, and an
    // absent id compares equal to "".
    EXPECT_EQ(m.id.json(), c.id);
    // A missing rejection is mapped to 0 to match the table, and its message is printed when the
    // codes differ.
    EXPECT_EQ(m.rejection ? m.rejection->code : 0, c.code) << (m.rejection ? m.rejection->message : "");
    EXPECT_EQ(m.era, c.era);
  }
}

// The error data has to carry both the version asked for and the supported list, so a client can
// pick another. The list holds just the stateless version, which is why a handshake version in the
// envelope is refused with the same code.
TEST(ParseMessage, UnsupportedVersionNamesTheSupportedOnes) {
  const Message m = parseMessage(
      R"({"jsonrpc":"2.0","id":"r","method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2099-01-01","io.modelcontextprotocol/clientCapabilities":{}}}})");
  ASSERT_TRUE(m.rejection);
  EXPECT_EQ(writeErrorResponse(m.id, *m.rejection),
            R"({"jsonrpc":"2.0","id":"r","error":{"code":-32022,"message":"Unsupported protocol version","data":{"requested":"2099-01-01","supported":["2026-07-28"]}}})");
}

// The capabilities are an array here instead of an object. The data names the offending key and
// the problem, so a client need not parse the message text.
TEST(ParseMessage, EnvelopeErrorSaysWhichKey) {
  const Message m = parseMessage(
      R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":[]}}})");
  ASSERT_TRUE(m.rejection);
  // The data is optional, so it is asserted before being dereferenced below.
  ASSERT_TRUE(m.rejection->data);
  EXPECT_EQ(core::toJson(*m.rejection->data),
            R"({"envelope":{"key":"io.modelcontextprotocol/clientCapabilities","problem":"must be an object"}})");
}

TEST(WriteErrorResponse, OmitsAnUnreadableId) {
  EXPECT_EQ(writeErrorResponse(RequestId(), -32700, "Parse error: syntax error"),
            R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: syntax error"}})");
  EXPECT_EQ(writeErrorResponse(RequestId::ofString("<x>"), -32601, "Method not found: x"),
            R"({"jsonrpc":"2.0","id":"\u003cx\u003e","error":{"code":-32601,"message":"Method not found: x"}})");
}

}  // namespace
}  // namespace velloran::mcp
