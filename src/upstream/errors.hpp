// File: upstream/errors.hpp
//
// The typed errors of the upstream client. Every failure the Velloran API
// causes reaches callers as one of these payloads, or wraps one of the
// sentinels below, so callers classify it with core::is / core::as and never
// by its text:
//
//   if (core::is(err, upstream::errRefused())) ...                 // 401 / 403
//   if (auto* tm = core::as<upstream::TooManyRequestsError>(err)) ...  // 429
//
// Texts are written for a language model: what happened and what to do next.
// Upstream messages inside them are always sanitised (see sanitize.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace velloran::upstream {

// Sentinels (function-local statics; they compare by identity).
const core::Error& errTokenRequired();   // "API token is required"
const core::Error& errRefused();         // the account, key or allowlist refused the call
const core::Error& errInvalidParams();   // the upstream could not process the parameters
const core::Error& errRateLimited();     // "the request was rate limited"
// A request header would hold a CR, LF or NUL (a key or setting that could
// smuggle headers or a request); the request was not sent.
const core::Error& errInvalidHeaderValue();  // "invalid header value"

// Transport sentinels: a failure of the HTTP exchange may wrap one of these.
const core::Error& errConnectionReset();  // "connection reset by peer"
const core::Error& errUnexpectedEOF();    // "unexpected EOF"

// QuotaBucket: "second", "minute", "hour", "day", "month" or empty.
using QuotaBucket = std::string;

// UnauthorizedError: 401 or 403. Is errRefused().
struct UnauthorizedError {
  std::string Message{};  // the upstream's message, raw; sanitised when shown
  std::string text() const;
  bool is(const core::Error& target) const { return target == errRefused(); }
};

// InvalidParamsError: 422. Is errInvalidParams().
struct InvalidParamsError {
  std::string Message;
  std::string text() const;
  bool is(const core::Error& target) const { return target == errInvalidParams(); }
};

// TooManyRequestsError: a 429 from the upstream, or the client's own upstream
// limit. Is errRateLimited().
struct TooManyRequestsError {
  std::string Message;
  std::int64_t RetryAfterSeconds = 0;
  QuotaBucket Bucket{};
  bool Terminal = false;      // waiting does not help (monthly quota)
  std::string SuggestedTool{};  // the bulk tool to use instead, or empty
  std::string text() const;
  bool is(const core::Error& target) const { return target == errRateLimited(); }
};

// HTTPStatusError: a failing status without a usable message. Is any other
// HTTPStatusError.
struct HTTPStatusError {
  int StatusCode = 0;
  std::string Status;  // the status line text, "503 Service Unavailable"
  std::string text() const;
  bool is(const core::Error& target) const;
};

// UpstreamStatusError: a failing status with the upstream's message.
struct UpstreamStatusError {
  int StatusCode = 0;
  std::string Message;  // already sanitised
  std::string text() const;
};

// ArgumentError: parameters refused before any request was sent.
struct ArgumentError {
  std::string Message;
  std::string text() const { return Message; }
};

// JSONError: a success answer that could not be decoded. Wraps the decoder's
// error; is any other JSONError.
struct JSONError {
  core::Error Parent;
  std::string text() const;
  std::vector<core::Error> causes() const { return {Parent}; }
  bool is(const core::Error& target) const;
};

// URLError: a failure tied to a URL: Op is "parse" for a malformed base URL,
// or the request method ("Get", "Post") for a failed exchange. URL never
// carries an API key (the apiKey parameter reads apiKey=[REDACTED]).
struct URLError {
  std::string Op;
  std::string URL;
  core::Error Err;
  std::string text() const;  // Op "URL": Err
  std::vector<core::Error> causes() const { return {Err}; }
  bool Timeout() const;      // the exchange ran out of time
};

// NetworkError: the HTTP exchange failed (resolve, connect, TLS, send,
// receive, client timeout). A timeout is also errDeadlineExceeded(); a reset
// or a cut stream wraps errConnectionReset() or errUnexpectedEOF().
struct NetworkError {
  std::string Message;
  bool Timeout = false;
  core::Error Cause{};  // optional transport sentinel
  std::string text() const { return Message; }
  std::vector<core::Error> causes() const;
  bool is(const core::Error& target) const;
};

}  // namespace velloran::upstream
