#include "tools/bulk/jobid.hpp"

#include <string>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/goformat.hpp"
#include "core/strings.hpp"

namespace velloran::tools::bulk {

namespace {

constexpr std::size_t kTagBytes = 8;

std::string tenantTag(std::string_view apiKey, std::string_view requestId) {
  std::string keyed;
  keyed.reserve(apiKey.size() + requestId.size());
  keyed.append(apiKey).append(requestId);
  return core::sha256(keyed).substr(0, kTagBytes);
}

}  // namespace

std::string EncodeJobID(std::string_view prefix, std::string_view requestId, std::string_view apiKey) {
  std::string id(prefix);
  id.append(":").append(core::base64Encode(requestId, core::Base64::RawUrl));
  id.append(":").append(core::base64Encode(tenantTag(apiKey, requestId), core::Base64::RawUrl));
  return id;
}

core::Result<JobRef> DecodeJobID(std::string_view jobId, std::string_view apiKey) {
  const std::vector<std::string> parts = core::split(jobId, ':');
  if (parts.size() != 3) {
    return core::Error::New("invalid job_id format: expected tool:reqid:hmac, got " + std::to_string(parts.size()) +
                            " parts");
  }
  if (parts[0] != kWhoisPrefix && parts[0] != kEmailVerificationPrefix) {
    return core::Error::New("unknown tool prefix in job_id: " + core::quote(parts[0]));
  }
  auto requestId = core::base64Decode(parts[1], core::Base64::RawUrl);
  if (!requestId) return core::Wrap("invalid job_id: requestID base64 decode", requestId.error());
  auto tag = core::base64Decode(parts[2], core::Base64::RawUrl);
  if (!tag) return core::Wrap("invalid job_id: hmac base64 decode", tag.error());

  // The length is no secret; the bytes are compared without an early exit.
  if (tag->size() != kTagBytes || !core::constantTimeEqual(*tag, tenantTag(apiKey, *requestId))) {
    return core::Error::New("job_id tenant mismatch: HMAC does not match caller token");
  }
  return JobRef{parts[0], std::move(*requestId)};
}

}  // namespace velloran::tools::bulk
