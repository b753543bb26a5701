// File: response/response.hpp
//
// The two shapes in which every tool answers, and the vocabulary of error
// causes (one word for each core::Category) that metrics, logs, notices and
// the argument-error builder read back from a result.
//
//   return response::JSON(client.branding(), std::move(answer));   // success
//   return response::Error(core::Wrap("failed to get whois details", err));
//
// Success: one text item holding {"<branding>_response": value}. Failure: one
// text item with the message, isError, and `_meta.errorCause` (plus the
// rate-limit fields when a 429 caused it).
#pragma once

#include <boost/json/value.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "mcp/protocol.hpp"

namespace velloran::core {
class JsonWriter;
}

namespace velloran::response {

// PricingURL(): the pricing page with the tracking query of credit notices.
std::string PricingURL();

// The notice added after a monthly-quota error.
std::string monthlyLimitNotice();

// JSON(): the success envelope of `value` under branding + "_response"
// ("velloranapi_response" for an empty branding).
core::Result<mcp::CallToolResult> JSON(std::string_view branding, const boost::json::value& value);

// responseKey(): the one top-level key of a tool's JSON answer: branding +
// "_response", "velloranapi_response" for an empty branding.
std::string responseKey(std::string_view branding);

// JSONWritten(): the success envelope around a value that `write` writes
// field by field (a page cut from a cached list is written straight from
// the list, without building a document first).
core::Result<mcp::CallToolResult> JSONWritten(std::string_view branding,
                                              const std::function<void(core::JsonWriter&)>& write);

// Error(): the error envelope with the cause CauseOf(err).
mcp::CallToolResult Error(const core::Error& err);

// ErrorWithCause(): the error envelope with a given cause.
mcp::CallToolResult ErrorWithCause(const core::Error& err, std::string_view cause);

// CauseOf(): the cause word of an error: the name of its category
// ("bad_arguments", "rate_limited", "quota_exhausted", "upstream_refused",
// "upstream_invalid_params", "missing_token", "upstream_http_error",
// "upstream_5xx", "canceled", "timeout", "transport", "bad_response");
// "internal" for Internal, Unclassified and no error.
std::string CauseOf(const core::Error& err);

// ResultCause(): `_meta.errorCause` of a result when it is a non-empty
// string, otherwise "unknown".
std::string ResultCause(const mcp::CallToolResult& result);

}  // namespace velloran::response
