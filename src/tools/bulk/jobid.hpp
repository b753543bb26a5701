// File: tools/bulk/jobid.hpp
//
// Job IDs: the opaque handle a native bulk job is continued with, bound to
// the API key of the caller that created it. The server keeps no job table:
// a job ID carries the upstream job's identifier and a tag recomputed from
// the caller's key when it comes back, so job IDs survive restarts.
//
//   "whois:" + base64url(requestId) + ":" + base64url(sha256(apiKey + requestId)[0:8])
//
//   std::string id = bulk::EncodeJobID("whois", requestId, apiKey);
//   auto job = bulk::DecodeJobID(id, apiKey);  // {"whois", requestId}
//   bulk::DecodeJobID(id, otherKey);           // "job_id tenant mismatch: ..."
//
// A task ID (a job run as an MCP task) is a job ID that also carries the
// time the task was created, in Unix milliseconds, covered by its tag:
//
//   "whois:" + base64url(requestId) + ":" + base64url(sha256(apiKey + requestId + "@" + ms)[0:8]) + ":" + ms
//
// The job tools accept both forms.
//
// Base64 is URL-safe without padding. In stdio mode the key is empty, so a
// tag then binds the job to no key. The tag is a plain truncated digest of
// key and request ID; it keeps one caller's job IDs from working under
// another key through these tools (the upstream checks its own jobs'
// owners as well).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace velloran::tools::bulk {

// The two tool prefixes a job ID may carry.
inline constexpr std::string_view kWhoisPrefix = "whois";
inline constexpr std::string_view kEmailVerificationPrefix = "email_verification";

struct JobRef {
  std::string prefix;     // kWhoisPrefix or kEmailVerificationPrefix
  std::string requestId;  // the upstream job's identifier, decoded
  std::optional<std::int64_t> createdMs;  // a task ID's creation time
};

// EncodeJobID(): prefix, encoded request ID and tenant tag, joined by ":".
std::string EncodeJobID(std::string_view prefix, std::string_view requestId, std::string_view apiKey);

// EncodeTaskID(): the task ID of a job, created at `createdMs`.
std::string EncodeTaskID(std::string_view prefix, std::string_view requestId, std::string_view apiKey,
                         std::int64_t createdMs);

// DecodeJobID(): the prefix and request ID of a job ID issued for
// `apiKey`. Fails, in this order of checks, with "invalid job_id format:
// expected tool:reqid:hmac, got %d parts", "unknown tool prefix in job_id:
// %q", "invalid job_id: requestID base64 decode: ...", "invalid job_id: hmac
// base64 decode: ..." or "job_id tenant mismatch: HMAC does not match caller
// token" (also for a tag of the wrong length). A task ID is read the same
// way; a fourth part that is not a time counts as a fourth part.
core::Result<JobRef> DecodeJobID(std::string_view jobId, std::string_view apiKey);

}  // namespace velloran::tools::bulk
