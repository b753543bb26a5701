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
// Each states its core::Category where it is made (the sentinels at New, the
// payloads by category(), read from their fields), so the cause of a failed
// call is the category of its error.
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
const core::Error& errTokenRequired();   // "API token is required"; MissingToken
const core::Error& errRefused();         // the account, key or allowlist refused the call; Refused
const core::Error& errInvalidParams();   // the upstream could not process the parameters; InvalidParams
const core::Error& errRateLimited();     // "the request was rate limited"; RateLimited
// A request header would hold a CR, LF or NUL (a key or setting that could
// smuggle headers or a request); the request was not sent. Unclassified.
const core::Error& errInvalidHeaderValue();  // "invalid header value"

// Transport sentinels: a failure of the HTTP exchange may wrap one of these.
const core::Error& errConnectionReset();  // "connection reset by peer"; Transport
const core::Error& errUnexpectedEOF();    // "unexpected EOF"; Transport

// QuotaBucket: "second", "minute", "hour", "day", "month" or empty.
using QuotaBucket = std::string;

// UnauthorizedError: 401 or 403. Is errRefused(); Refused.
struct UnauthorizedError {
  std::string Message{};  // the upstream's message, raw; sanitised when shown
  std::string text() const;
  bool is(const core::Error& target) const { return target == errRefused(); }
  core::Category category() const { return core::Category::Refused; }
};

// InvalidParamsError: 422. Is errInvalidParams(); InvalidParams.
struct InvalidParamsError {
  std::string Message;
  std::string text() const;
  bool is(const core::Error& target) const { return target == errInvalidParams(); }
  core::Category category() const { return core::Category::InvalidParams; }
};

// TooManyRequestsError: a 429 from the upstream, or the client's own upstream
// limit. Is errRateLimited(); QuotaExhausted for the monthly bucket,
// RateLimited otherwise.
struct TooManyRequestsError {
  std::string Message;
  std::int64_t RetryAfterSeconds = 0;
  QuotaBucket Bucket{};
  bool Terminal = false;      // waiting does not help (monthly quota)
  std::string SuggestedTool{};  // the bulk tool to use instead, or empty
  std::string text() const;
  bool is(const core::Error& target) const { return target == errRateLimited(); }
  core::Category category() const;
};

// HTTPStatusError: a failing status without a usable message. Is any other
// HTTPStatusError; ServerError for 5xx, HTTPError below.
struct HTTPStatusError {
  int StatusCode = 0;
  std::string Status;  // the status line text, "503 Service Unavailable"
  std::string text() const;
  bool is(const core::Error& target) const;
  core::Category category() const;
};

// UpstreamStatusError: a failing status with the upstream's message.
// ServerError for 5xx; below, HTTPError, except a 409 whose message says the
// requested URL is unreachable, which is InvalidParams (the URL was the
// caller's).
struct UpstreamStatusError {
  int StatusCode = 0;
  std::string Message;  // already sanitised
  std::string text() const;
  core::Category category() const;
};

// ArgumentError: parameters refused before any request was sent.
// BadArguments.
struct ArgumentError {
  std::string Message;
  std::string text() const { return Message; }
  core::Category category() const { return core::Category::BadArguments; }
};

// JSONError: a success answer that could not be decoded. Wraps the decoder's
// error; is any other JSONError. BadResponse, unless the body could not be
// read: then the category of that failure (a timeout, a cut connection).
struct JSONError {
  core::Error Parent;
  std::string text() const;
  std::vector<core::Error> causes() const { return {Parent}; }
  bool is(const core::Error& target) const;
  core::Category category() const;
};

// URLError: a failure tied to a URL: Op is "parse" for a malformed base URL,
// or the request method ("Get", "Post") for a failed exchange. URL never
// carries an API key (the apiKey parameter reads apiKey=[REDACTED]).
// BadArguments for "parse"; a failed exchange has the category of Err
// (canceled, timeout, ...), Transport when Err states none.
struct URLError {
  std::string Op;
  std::string URL;
  core::Error Err;
  std::string text() const;  // Op "URL": Err
  std::vector<core::Error> causes() const { return {Err}; }
  bool Timeout() const;      // the exchange ran out of time
  core::Category category() const;
};

// NetworkError: the HTTP exchange failed (resolve, connect, TLS, send,
// receive, client timeout). A timeout is also errDeadlineExceeded(); a reset
// or a cut stream wraps errConnectionReset() or errUnexpectedEOF(). Timeout
// or Transport.
struct NetworkError {
  std::string Message;
  bool Timeout = false;
  core::Error Cause{};  // optional transport sentinel
  std::string text() const { return Message; }
  std::vector<core::Error> causes() const;
  bool is(const core::Error& target) const;
  core::Category category() const { return Timeout ? core::Category::Timeout : core::Category::Transport; }
};

}  // namespace velloran::upstream
