// libFuzzer target: classification of one JSON-RPC message, in both eras.
// A message that claims the stateless era has
// the version it claims; every refusal is written as one JSON object that
// carries the request's id when it had a usable one.
#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mcp/jsonrpc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velloran::mcp::Message;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Message m = velloran::mcp::parseMessage(text);

  if (m.kind == Message::Kind::Invalid && !m.rejection) std::abort();
  if (m.era == velloran::mcp::Era::Modern && !m.rejection && m.protocolVersion.empty()) std::abort();
  if (m.rejection) {
    boost::json::error_code ec;
    const boost::json::value answer = boost::json::parse(velloran::mcp::writeErrorResponse(m.id, *m.rejection), ec);
    if (ec || !answer.is_object()) std::abort();
    const auto& o = answer.get_object();
    if (!o.contains("error") || o.contains("id") != m.id.present()) std::abort();
  }
  return 0;
}
