// File: upstream/sanitize.hpp
//
// Reading and cleaning the upstream's error texts. Upstream messages are
// echoed to the model and to logs, so each one passes through
// redactUpstreamText (control characters and credentials removed) before it
// is shown.
//
//   sanitizeUpstreamMessage("bad apiKey=abc&x=1")  // "bad apiKey=[REDACTED]&x=1"
#pragma once

#include <boost/json/object.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "upstream/errors.hpp"

namespace velloran::upstream {

// extractErrorMessage(): the upstream's error message in an error body, or
// empty. Tries "messages", "message", "error", "errorMessage" (a non-empty
// string, or an object as compact JSON), then "ErrorMessage".
std::string extractErrorMessage(const boost::json::object& body);

// classifyQuotaBucket(): the quota a 429 message speaks of, and whether
// waiting cannot help (only the monthly quota).
std::pair<QuotaBucket, bool> classifyQuotaBucket(std::string_view message);

// redactUpstreamText(): drops control characters (C0, DEL, C1) and U+FFFD
// (every invalid UTF-8 byte included), then masks API keys in JSON members,
// in key=value parameters and after "Bearer".
std::string redactUpstreamText(std::string_view text);

// sanitizeUpstreamMessage(): redactUpstreamText, cut to 500 characters
// (code points) followed by "..." when longer.
std::string sanitizeUpstreamMessage(std::string_view message);

// redactKeyParameters(): every apiKey=value parameter (any case, optional
// "_" or "-") in `text` reads apiKey=[REDACTED].
std::string redactKeyParameters(std::string_view text);

// redactURLError(): when `err` is a URLError, the same error with the apiKey
// parameter of its URL masked; otherwise `err` unchanged.
core::Error redactURLError(const core::Error& err);

// captureUnrecognized429(): logs the first 429 of the process whose message
// fits no quota bucket, redacted and cut to 2048 bytes, so operators can
// learn the new wording. Does nothing when `bucket` is set or after the first
// capture.
void captureUnrecognized429(std::string_view service, std::string_view key, std::string_view body,
                            const QuotaBucket& bucket);

namespace detail {
// Allows captureUnrecognized429 to log once more (tests only).
void resetUnrecognized429CaptureForTest();
}  // namespace detail

}  // namespace velloran::upstream
