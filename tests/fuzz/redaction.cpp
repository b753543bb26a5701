// libFuzzer target: the redaction of upstream texts before they reach a
// model or a log. Whatever text surrounds them, an API key planted as a
// key=value parameter, a JSON member or a bearer token must not survive;
// the cleaned text holds no control characters; a shortened message keeps
// at most 500 characters before its "...".
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "upstream/sanitize.hpp"

namespace {

constexpr std::string_view kSecret = "k3yS3cr3tV4lu3";

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velloran::upstream;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string plain = redactUpstreamText(text);
  for (unsigned char c : plain) {
    if (c < 0x20 || c == 0x7f) std::abort();
  }
  if (sanitizeUpstreamMessage(text).size() > 4 * 500 + 3) std::abort();

  // The planted keys may only be counted again where the input itself
  // spelled the secret, or does once the characters dropped are gone.
  const std::size_t before = std::max(count(text, kSecret), count(plain, kSecret));
  for (const std::string& planted :
       {std::string(text) + " apiKey=" + std::string(kSecret) + "&x=1",
        std::string(text) + " {\"api_key\": \"" + std::string(kSecret) + "\"}",
        std::string(text) + " Authorization: Bearer " + std::string(kSecret) + " "}) {
    if (count(redactUpstreamText(planted), kSecret) > before) std::abort();
  }
  if (count(redactKeyParameters(std::string(text) + " apikey=" + std::string(kSecret)), kSecret) > before)
    std::abort();
  return 0;
}
