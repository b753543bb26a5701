// Fuzz target: the page-token decoder. Every input is tried twice: as the
// token text a client sends (Base64, so most inputs stop at the decoding),
// and Base64-encoded first, which hands the raw bytes to the JSON decoder and
// the checks behind it. A token that verifies must come back unchanged from
// re-signing, and checking it against a scope must never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "pagination/page_token.hpp"
#include "pagination/page_token_key.hpp"

namespace {

using namespace velloran;

void check(std::string_view text) {
  static const std::string scope = pagination::NewScope("subdomain_lookup", {"example.com"});
  (void)pagination::ParseToken(text, scope);
  auto token = pagination::verifyToken(text);
  if (!token) return;
  const std::string again = pagination::GenerateTokenFrom(token->Scope, *token);
  auto back = pagination::verifyToken(again);
  if (!back || back->Start != token->Start || back->Limit != token->Limit || back->Cursor != token->Cursor ||
      back->Page != token->Page || back->Scope != token->Scope || back->Checksum != token->Checksum) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The key the seed corpus was signed with.
  pagination::SetTokenKey(core::sha256("velloran-fuzz-key"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check(input);
  check(core::base64Encode(input));
  return 0;
}
