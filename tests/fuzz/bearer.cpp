// libFuzzer target: reading the API key from an Authorization header. The
// decoder stands in for the OAuth2 facade: a value starting "sealed." is a
// token it rejects, any other is "not a sealed token". An accepted key is
// never shorter than the minimum and holds no white space or control
// character; a refusal always says why; the reason logged for an accepted
// key never holds it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/bearer.hpp"
#include "oauth2/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velloran;
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  const auth::AccessTokenDecoder decoder = [](std::string_view token) -> core::Result<std::string> {
    if (token.starts_with("sealed.")) return core::Wrap("open token", oauth2::errEnvelopeRejected());
    return core::Error::New("not a sealed token");
  };

  for (const auth::AccessTokenDecoder* d : {&decoder, static_cast<const auth::AccessTokenDecoder*>(nullptr)}) {
    const auth::ExtractionResult r = auth::ExtractTokenWithDecoder(header, d ? *d : auth::AccessTokenDecoder());
    if (r.ok) {
      if (r.token.size() < auth::kMinKeyLength || auth::containsWhitespaceOrControl(r.token)) std::abort();
      if (!r.errorCode.empty()) std::abort();
      if (r.validReason.find(r.token) != std::string::npos) std::abort();
    } else {
      // A refusal says why: its error code, or (a sealed token refused) its reason.
      if (!r.token.empty() || (r.errorCode.empty() && r.invalidReason.empty())) std::abort();
    }
  }
  return 0;
}
