// File: tools/bulk/envelope.hpp
//
// The bulk envelope: the one JSON shape every bulk tool answers with,
// whatever the input kind, so a model reads one format.
//
//   bulk::BulkResult env = bulk::completed(std::move(rows));
//   return bulk::WriteBulkResponse(branding, env);
//   // {"velloranapi_response":{"status":"completed","total":2,"succeeded":1,"failed":1,"results":[...]}}
//
// Rows and errors are written field by field in their declared order; the
// upstream objects inside `data` keep their keys sorted. Only an "error"
// envelope sets `isError` (with `_meta.errorCause`); a completed envelope
// whose rows all failed is still a success.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "mcp/protocol.hpp"

namespace velloran::tools::bulk {

// Status: "completed" (rows, when present, are final), "running" (a native
// job is still being processed) or "error" (the call as a whole failed).
enum class Status { Completed, Running, Error };
std::string_view statusText(Status s);

// BulkRowError: the error of one row or of a whole call.
struct BulkRowError {
  std::string Code;        // "RATE_LIMITED", "UPSTREAM_ERROR", "TIMEOUT", ...
  std::string Message;
  bool Terminal = false;   // written only when true: a monthly or subscription quota
  std::string Cause{};     // the error cause of an upstream failure; never written
};

// BulkRowResult: one row. Successful rows carry Data; failed rows an Error
// (native-job rows may carry the upstream record as Data as well).
struct BulkRowResult {
  std::string Input;  // as the caller sent it
  bool OK = false;
  boost::json::value Data{};  // an object, written when not empty; null: none
  std::optional<BulkRowError> Error{};
};

// BulkResult: the envelope.
struct BulkResult {
  bulk::Status Status = bulk::Status::Completed;
  std::string JobID{};  // once a native job exists and its rows are not in this answer
  std::int64_t Total = 0;
  std::int64_t Succeeded = 0;
  std::int64_t Failed = 0;
  // A page of a job's rows: the row number (from 1) the next page starts
  // at, written as "next_start" when above 0, that is while rows remain.
  std::int64_t NextStart = 0;
  std::vector<BulkRowResult> Results{};
  std::optional<BulkRowError> Error{};  // only with Status::Error
};

// The envelope forms the tools build.
// completed(): the rows in order, counted.
BulkResult completed(std::vector<BulkRowResult> rows);
// handedOver(): a native job still running, with its job ID.
BulkResult handedOver(std::string jobID, std::int64_t total);
// progress(): a job's progress, without rows or job ID.
BulkResult progress(Status status, std::int64_t total, std::int64_t processed);
// failure(): the whole call failed.
BulkResult failure(BulkRowError error);
BulkResult failure(std::string code, std::string message);
// jobFailure(): the call failed after it had created a job, which goes on
// upstream: the error with the job ID beside it, so the job is not lost.
BulkResult jobFailure(std::string jobID, BulkRowError error);

// WriteBulkResponse(): the envelope under branding + "_response"
// ("velloranapi_response" for an empty branding) as one text item. An
// "error" envelope also sets isError and `_meta.errorCause`: the error's
// Cause, else the cause its code stands for.
core::Result<mcp::CallToolResult> WriteBulkResponse(std::string_view branding, const BulkResult& envelope);

// rowWireSize(): the bytes `row` adds to a written envelope's text once the
// text is sent as a JSON string (its own escaping counted, the comma before
// it included).
std::size_t rowWireSize(const BulkRowResult& row);

// causeForCode(): the error cause an envelope error without its own Cause
// reports: "rate_limited", "bad_response", "bad_arguments" or "internal".
std::string_view causeForCode(std::string_view code);

// ClassifyUpstreamError(): a failed upstream call as a row error:
// "RATE_LIMITED" (terminal when the quota is) for a rate limit anywhere in
// the chain, else "UPSTREAM_ERROR"; the message is the error's text, cut
// after 512 bytes (never inside a character) and marked with "…". Nothing
// when there is no error.
std::optional<BulkRowError> ClassifyUpstreamError(const core::Error& err);

}  // namespace velloran::tools::bulk
