/*
 * Counts OAuth errors by route, code and reason, and logs each one. recordOAuthError first reduces
 * the three labels to fixed vocabularies, then passes the results to both the counter and the log
 * line. One mutex guards the counts, so recording and Snapshot may run on different threads.
 */
#include "oauth2/error_metrics.hpp"

#include <algorithm>
#include <array>

#include "core/log.hpp"
#include "core/no_destructor.hpp"

namespace velloran::oauth2 {

namespace {

// The size in each array type must equal the number of entries: a larger one would leave empty
// views at the end, and an empty label would then pass as known.
constexpr std::array<std::string_view, 3> kRoutes{"/oauth/register", "/oauth/authorize", "/oauth/token"};
constexpr std::array<std::string_view, 9> kCodes{
    "invalid_request",        "invalid_client", "invalid_grant", "invalid_client_metadata", "invalid_redirect_uri",
    "unsupported_grant_type", "access_denied",  "server_error",  "too_many_requests"};
constexpr std::array<std::string_view, 27> kReasons{
    "rate_limited",      "body_invalid",      "fields_missing",         "registration_disabled",
    "auth_method_unsupported", "redirect_not_allowed", "redirect_invalid", "response_type_unsupported",
    "challenge_invalid", "csrf_failed",       "key_too_short",          "encrypt_failed",
    "grant_type_unsupported", "code_invalid", "code_expired",           "wrong_token_type",
    "client_mismatch",   "redirect_mismatch", "verifier_invalid",       "code_reused",
    "refresh_invalid",   "refresh_expired",   "client_not_registered",  "refresh_reused",
    "store_unavailable", "key_malformed",
    "client_metadata_invalid"};
// Resource indicators and refresh-token families.
constexpr std::array<std::string_view, 1> kTargetCodes{"invalid_target"};
constexpr std::array<std::string_view, 4> kTargetReasons{"resource_invalid", "resource_mismatch", "family_revoked",
                                                         "family_expired"};

// Returns an owned string, so the result does not depend on the lifetime of label.
template <std::size_t N>
std::string bounded(std::string_view label, const std::array<std::string_view, N>& known, std::string_view other) {
  return std::string(std::find(known.begin(), known.end(), label) != known.end() ? label : other);
}

}  // namespace

// Labels are stored as given; the bound on distinct series comes from boundedLabels. A new
// combination starts at zero and becomes one.
void ErrorRecorder::add(std::string_view route, std::string_view code, std::string_view reason) {
  std::lock_guard lock(mu_);
  ++counts_[{std::string(route), std::string(code), std::string(reason)}];
}

std::vector<ErrorSeries> ErrorRecorder::Snapshot() const {
  // The lock is held for the whole copy, so the series in one snapshot belong to the same moment.
  std::lock_guard lock(mu_);
  std::vector<ErrorSeries> out;
  out.reserve(counts_.size());
  for (const auto& [key, count] : counts_) {
    out.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key), count});
  }
  return out;
}

ErrorRecorder& oauthErrors() {
  static core::NoDestructor<ErrorRecorder> recorder;
  return *recorder;
}

std::tuple<std::string, std::string, std::string> boundedLabels(std::string_view route, std::string_view code,
                                                                std::string_view reason) {
  // The inner call supplies the fallback for the outer one: "invalid_target" is not in kCodes, is
  // found in kTargetCodes and is kept, while an unknown code ends as "other". With the fallbacks
  // there are 4 routes, 11 codes and 32 reasons, at most 1408 series.
  return {bounded(route, kRoutes, "/oauth/other"), bounded(code, kCodes, bounded(code, kTargetCodes, "other")),
          bounded(reason, kReasons, bounded(reason, kTargetReasons, "other"))};
}

void recordOAuthError(ErrorRecorder& recorder, std::string_view route, std::string_view code,
                      std::string_view reason) {
  const auto [r, c, why] = boundedLabels(route, code, reason);
  recorder.add(r, c, why);
  core::logf(core::LogLevel::warn, "telemetry event=oauth_error route={} error={} reason={}", r, c, why);
}

}  // namespace velloran::oauth2
