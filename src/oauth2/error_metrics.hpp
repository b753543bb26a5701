// File: oauth2/error_metrics.hpp
//
// ErrorRecorder: counts of the facade's error answers by route, OAuth error
// code and the check that refused the request. Labels come from closed sets
// (anything else counts as "/oauth/other" or "other"), so /metrics stays
// small whatever clients send.
//
//   oauth2::recordOAuthError(oauth2::oauthErrors(), "/oauth/token", "invalid_grant", "code_reused");
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace velloran::oauth2 {

struct ErrorSeries {
  std::string Route, Error, Reason;
  std::uint64_t Count = 0;
};

class ErrorRecorder {
 public:
  // ErrorRecorder::add(): one more answer under these labels (taken as given).
  void add(std::string_view route, std::string_view code, std::string_view reason);
  // ErrorRecorder::Snapshot(): a copy of the counts, in no particular order.
  std::vector<ErrorSeries> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::tuple<std::string, std::string, std::string>, std::uint64_t> counts_;
};

// oauthErrors(): the process-wide recorder, never destroyed.
ErrorRecorder& oauthErrors();

// boundedLabels(): the labels as counted: a route, code or reason outside its
// known set becomes "/oauth/other", "other" or "other".
std::tuple<std::string, std::string, std::string> boundedLabels(std::string_view route, std::string_view code,
                                                                std::string_view reason);

// recordOAuthError(): counts the bounded labels and logs
// "telemetry event=oauth_error route=... error=... reason=...".
void recordOAuthError(ErrorRecorder& recorder, std::string_view route, std::string_view code,
                      std::string_view reason);

}  // namespace velloran::oauth2
