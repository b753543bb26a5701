// libFuzzer target: what the server does with an upstream answer body. The
// body is decoded as a success answer (one JSON value, exact big numbers,
// trailing text ignored), cut at a cap picked by the first byte as a short
// read would cut it; a decoded answer must be an object. The body is then
// shown as a tool result and cleaned of hidden characters, which must leave
// none and must be stable: cleaning the cleaned text removes nothing more.
// Written without being built (writeSuccessBody), the answer must come out
// as the very bytes that decoding, renaming and writing it give, or fail alike.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json_decode.hpp"
#include "core/json_writer.hpp"
#include "core/keyreplace.hpp"
#include "mcp/protocol.hpp"
#include "response/untrusted.hpp"
#include "upstream/encoding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velloran;
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cap = data[0] < 128 ? body.size() : body.size() * (data[0] - 127) / 129;
  const bool cut = cap < body.size();

  static constexpr core::JsonRename kRenames[] = {{"a", "b"}, {"b", "c"}, {"result", "r"}};
  auto decoded = upstream::decodeSuccessBody(body.substr(0, cap), cap, cut, {});
  std::string written;
  core::JsonWriter w(written, core::JsonWriter::Hidden::Drop);
  const core::Error writeErr = upstream::writeSuccessBody(w, body.substr(0, cap), cap, cut, {}, kRenames);
  if (decoded.ok() == static_cast<bool>(writeErr)) std::abort();
  if (decoded.ok()) {
    for (const core::JsonRename& r : kRenames) core::keyreplace::InPlace(&*decoded, r.from, r.to);
    std::string want;
    core::JsonWriter(want, core::JsonWriter::Hidden::Drop).value(boost::json::value(std::move(*decoded)));
    if (written != want) std::abort();
  } else if (writeErr.text() != decoded.error().text() || !written.empty()) {
    std::abort();
  }
  (void)core::decodeJson(body);

  if (auto cleaned = response::sanitizeText(body)) {
    if (response::sanitizeText(*cleaned)) std::abort();
  }
  mcp::CallToolResult result = mcp::CallToolResult::text(std::string(body));
  response::SanitizeUntrustedText(&result);
  return 0;
}
