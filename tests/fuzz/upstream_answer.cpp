// libFuzzer target: what the server does with an upstream answer body. The
// body is decoded as a success answer (one JSON value, exact big numbers,
// trailing text ignored), cut at a cap picked by the first byte as a short
// read would cut it; a decoded answer must be an object. The body is then
// shown as a tool result and cleaned of hidden characters, which must leave
// none and must be stable: cleaning the cleaned text removes nothing more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json_decode.hpp"
#include "mcp/protocol.hpp"
#include "response/untrusted.hpp"
#include "upstream/encoding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velloran;
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cap = data[0] < 128 ? body.size() : body.size() * (data[0] - 127) / 129;
  const bool cut = cap < body.size();

  (void)upstream::decodeSuccessBody(body.substr(0, cap), cap, cut, {});
  (void)core::decodeJson(body);

  if (auto cleaned = response::sanitizeText(body)) {
    if (response::sanitizeText(*cleaned)) std::abort();
  }
  mcp::CallToolResult result = mcp::CallToolResult::text(std::string(body));
  response::SanitizeUntrustedText(&result);
  return 0;
}
