// Fuzzes the opening of sealed OAuth2 tokens: any text a client sends as a
// bearer token, code or refresh token. Besides arbitrary text, the input is
// also sealed as a payload under the fuzzer's key, so the claims parser sees
// hostile JSON behind a valid envelope.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/utf8.hpp"
#include "oauth2/crypto.hpp"
#include "oauth2/refreshuse.hpp"
#include "oauth2/resource.hpp"

namespace {

const char kSecret[] = "fuzzing secret of at least thirty-two characters";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velloran;
  static const core::FakeClock clock;
  static const oauth2::Codec codec = *oauth2::NewCodec(kSecret, clock);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  oauth2::TokenClaims claims;
  (void)codec.Decrypt(text, claims);
  (void)oauth2::decodeAccessToken(codec, "https://issuer", "https://issuer/mcp", text);
  (void)oauth2::canonicalResource(text);
  (void)oauth2::refreshTokenKey(text);

  static const std::string key = core::sha256(kSecret);
  if (auto sealed = core::aesGcmSealWithNonce(key, std::string(12, '\0'), text)) {
    const std::string token = "at_mcpv1." + core::base64Encode(*sealed, core::Base64::RawUrl);
    oauth2::TokenClaims inner;
    if (!codec.Decrypt(token, inner) && core::toValidUtf8(text) == text) {
      // Whatever opened (from valid UTF-8) must seal and open again to the same claims.
      auto again = codec.Encrypt(inner);
      oauth2::TokenClaims back;
      if (!again || codec.Decrypt(*again, back) || !(back == inner)) __builtin_trap();
    }
  }
  return 0;
}
