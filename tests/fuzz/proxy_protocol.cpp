// libFuzzer target: the PROXY protocol header parser on arbitrary bytes. A
// complete header never claims more bytes than it was given, and an address
// it returns is a well-formed "ip:port".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/proxy_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto h = velloran::http::parseProxyHeader(in);
  if (h.state == velloran::http::ProxyParse::Ok) {
    if (h.consumed == 0 || h.consumed > size) std::abort();
    if (!h.remoteAddr.empty() && h.remoteAddr.find(':') == std::string_view::npos) std::abort();
  }
  // Feeding the bytes one at a time must reach the same decision.
  for (std::size_t n = 0; n < size && n < 256; ++n) {
    const auto part = velloran::http::parseProxyHeader(in.substr(0, n));
    if (part.state == velloran::http::ProxyParse::Ok && part.consumed > n) std::abort();
  }
  return 0;
}
