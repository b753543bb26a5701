// libFuzzer target: job IDs as callers hand them back. Decoding arbitrary
// text under a key must not crash; a job ID that decodes must re-encode to
// itself; the ID issued for a request ID taken from the input decodes to it
// under its own key and is refused under any other key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/bulk/jobid.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace bulk = velloran::tools::bulk;
  constexpr std::string_view kKey = "fuzz-key-0123456789abcdef0123456789";
  constexpr std::string_view kOtherKey = "fuzz-key-9876543210fedcba9876543210";
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto job = bulk::DecodeJobID(text, kKey)) {
    if (bulk::EncodeJobID(job->prefix, job->requestId, kKey) != text) std::abort();
  }

  for (std::string_view prefix : {bulk::kWhoisPrefix, bulk::kEmailVerificationPrefix}) {
    const std::string id = bulk::EncodeJobID(prefix, text, kKey);
    auto back = bulk::DecodeJobID(id, kKey);
    if (!back || back->prefix != prefix || back->requestId != text) std::abort();
    if (bulk::DecodeJobID(id, kOtherKey)) std::abort();
  }
  return 0;
}
