// File: upstream/transport.hpp
//
// Transport: one HTTP exchange with the upstream over libcurl. Easy handles
// (each with its own small multi handle, so a cancelled context wakes the
// transfer at once) are pooled and reused with their live connections; DNS
// answers and TLS sessions are shared by all of them.
//
// The whole exchange is bounded by the smaller of the client timeout and the
// context's remaining time; cancelling the context aborts it. The body is
// kept up to a cap that depends on the status (success answers 32 MiB + 1
// byte, so an overflow is visible; other statuses 64 KiB), and the transfer
// stops once the cap is passed.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace velloran::upstream {

inline constexpr std::size_t kMaxSuccessBody = 32u << 20;  // 33554432
inline constexpr std::size_t kMaxErrorBody = 64u << 10;    // 65536
inline constexpr std::size_t kMaxDebugBody = 64u << 20;    // 67108864

// HttpRequest: a prepared request; reusable for every attempt.
struct HttpRequest {
  std::string method;                // "GET" or "POST"
  std::string url;                   // as sent (may carry the key)
  std::string origin;                // "scheme://host[:port]" of `url` when known (else read from it)
  std::string redactedURL;           // for errors and logs
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // POST only
  // sendOnce: the request must reach the upstream at most once (it creates
  // a job). It goes out on a new connection, never a kept-alive one.
  bool sendOnce = false;
};

struct HttpResponse {
  int status = 0;
  std::string statusText;                // "503 Service Unavailable"
  std::optional<std::string> retryAfter; // the first Retry-After value
  std::string body;                      // as received, up to the cap
  bool cutAtCap = false;                 // more arrived than was kept
  core::Error bodyError;                 // the body ended early with this failure
};

struct TransportOptions {
  core::Duration timeout{};          // per exchange; zero means none
  std::string httpDebug;             // the request-trace setting; empty: off
  std::size_t successCap = kMaxSuccessBody;
  std::size_t errorCap = kMaxErrorBody;
  std::size_t debugCap = kMaxDebugBody;
};

class Transport {
 public:
  explicit Transport(TransportOptions options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Transport::roundTrip(): sends `req`. A failure of the exchange itself
  // is a URLError (Op "Get"/"Post", the redacted URL) wrapping a
  // NetworkError or the context's error. `secret` is masked in the trace.
  core::Result<HttpResponse> roundTrip(const core::Context& ctx, const HttpRequest& req,
                                       std::string_view secret) const;

  const TransportOptions& options() const { return options_; }

 private:
  struct Pool;
  TransportOptions options_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace velloran::upstream
