/*
 * Builds and reads the IDs that tie an upstream job to a caller's key. Both encoders go through
 * encode(), and DecodeJobID() undoes it by recomputing tenantTag() from the caller's key and the
 * decoded parts. No state is kept, so encoder and decoder must agree exactly on the bytes that are
 * hashed.
 */
#include "tools/bulk/jobid.hpp"

#include <algorithm>
#include <string>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/strings.hpp"
#include "core/text_format.hpp"

namespace velloran::tools::bulk {

namespace {

constexpr std::size_t kTagBytes = 8;

// The most digits of a task ID's time: Unix milliseconds until the year 33658.
constexpr std::size_t kMaxTimeDigits = 15;

// tenantTag(): the tag of a job ID, or with `created` (a task ID's time as
// written in it) of a task ID.
std::string tenantTag(std::string_view apiKey, std::string_view requestId, std::string_view created = {}) {
  // For a task ID made at 1700000000000 the hashed text ends in "@1700000000000"; changing that
  // time, or cutting it off, makes the tag stop matching.
  std::string keyed;
  keyed.reserve(apiKey.size() + requestId.size() + 1 + created.size());
  keyed.append(apiKey).append(requestId);
  if (!created.empty()) keyed.append("@").append(created);
  return core::sha256(keyed).substr(0, kTagBytes);
}

std::string encode(std::string_view prefix, std::string_view requestId, std::string_view apiKey,
                   std::string_view created) {
  std::string id(prefix);
  id.append(":").append(core::base64Encode(requestId, core::Base64::RawUrl));
  id.append(":").append(core::base64Encode(tenantTag(apiKey, requestId, created), core::Base64::RawUrl));
  if (!created.empty()) id.append(":").append(created);
  return id;
}

bool isTime(std::string_view s) {
  // Fifteen digits stay far below the int64 limit of 19, so std::stoll in DecodeJobID() cannot
  // overflow on an accepted time.
  return !s.empty() && s.size() <= kMaxTimeDigits && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::string EncodeJobID(std::string_view prefix, std::string_view requestId, std::string_view apiKey) {
  return encode(prefix, requestId, apiKey, {});
}

std::string EncodeTaskID(std::string_view prefix, std::string_view requestId, std::string_view apiKey,
                         std::int64_t createdMs) {
  // A time before 1970 becomes "0": isTime() takes digits alone, so an ID ending in "-5" could not
  // be decoded again.
  return encode(prefix, requestId, apiKey, std::to_string(std::max<std::int64_t>(createdMs, 0)));
}

core::Result<JobRef> DecodeJobID(std::string_view jobId, std::string_view apiKey) {
  const std::vector<std::string> parts = core::split(jobId, ':');
  // Four parts count as a task ID when the last is a time; "whois:a:b:12x" is refused with "got 4
  // parts".
  const bool task = parts.size() == 4 && isTime(parts[3]);
  if (parts.size() != 3 && !task) {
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
  const std::string_view created = task ? std::string_view(parts[3]) : std::string_view();
  if (tag->size() != kTagBytes || !core::constantTimeEqual(*tag, tenantTag(apiKey, *requestId, created))) {
    return core::Error::New("job_id tenant mismatch: HMAC does not match caller token");
  }
  // requestId may be moved only now, since the tag check above still reads it.
  JobRef ref{parts[0], std::move(*requestId), std::nullopt};
  if (task) ref.createdMs = std::stoll(parts[3]);  // at most 15 digits
  return ref;
}

}  // namespace velloran::tools::bulk
