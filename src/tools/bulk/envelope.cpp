/*
 * Fills BulkResult values and turns them into the text item a bulk tool answers with. The builder
 * functions set only the fields their form needs and leave the rest at the defaults, which
 * WriteBulkResponse mostly reads as "leave the key out". writeRow serves both WriteBulkResponse
 * and rowWireSize, so a size taken ahead of time is measured on the same bytes that are written
 * later. ClassifyUpstreamError feeds the error side: the Cause it sets is not written into the
 * JSON but comes out as errorCause when the error fails a whole call.
 */
#include "tools/bulk/envelope.hpp"

#include "core/json_writer.hpp"
#include "core/utf8.hpp"
#include "response/response.hpp"
#include "upstream/errors.hpp"

namespace velloran::tools::bulk {

namespace {

// Upstream texts longer than this are cut (they can carry whole HTML pages).
constexpr std::size_t kMaxMessageBytes = 512;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // …

void writeError(core::JsonWriter& w, const BulkRowError& e) {
  w.beginObject().key("code").string(e.Code).key("message").string(e.Message);
  if (e.Terminal) w.key("terminal").boolean(true);
  w.endObject();
}

void writeRow(core::JsonWriter& w, const BulkRowResult& row) {
  w.beginObject().key("input").string(row.Input).key("ok").boolean(row.OK);
  // A null value, a value that is not an object and an empty object all leave the "data" key out.
  if (const auto* data = row.Data.if_object(); data && !data->empty()) w.key("data").value(row.Data);
  if (row.Error) {
    w.key("error");
    writeError(w, *row.Error);
  }
  w.endObject();
}

}  // namespace

std::string_view statusText(Status s) {
  switch (s) {
    case Status::Running: return "running";
    case Status::Error: return "error";
    case Status::Completed: break;
  }
  return "completed";
}

BulkResult completed(std::vector<BulkRowResult> rows) {
  BulkResult r;
  r.Status = Status::Completed;
  r.Total = static_cast<std::int64_t>(rows.size());
  // Counting has to come before the move below, which empties the vector. Three rows with one
  // failure give total 3, succeeded 2, failed 1.
  for (const BulkRowResult& row : rows) (row.OK ? r.Succeeded : r.Failed) += 1;
  r.Results = std::move(rows);
  return r;
}

BulkResult handedOver(std::string jobID, std::int64_t total) {
  BulkResult r;
  r.Status = Status::Running;
  r.JobID = std::move(jobID);
  r.Total = total;
  return r;
}

BulkResult progress(Status status, std::int64_t total, std::int64_t processed) {
  BulkResult r;
  r.Status = status;
  r.Total = total;
  // A job's progress has no split by outcome, so the processed count stands as succeeded and
  // failed stays 0.
  r.Succeeded = processed;
  return r;
}

BulkResult failure(BulkRowError error) {
  BulkResult r;
  r.Status = Status::Error;
  r.Error = std::move(error);
  return r;
}

BulkResult failure(std::string code, std::string message) {
  // Cause stays empty here, so WriteBulkResponse derives errorCause from the code through
  // causeForCode.
  return failure(BulkRowError{.Code = std::move(code), .Message = std::move(message)});
}

BulkResult jobFailure(std::string jobID, BulkRowError error) {
  BulkResult r = failure(std::move(error));
  r.JobID = std::move(jobID);
  return r;
}

std::size_t rowWireSize(const BulkRowResult& row) {
  std::string text;
  core::JsonWriter w(text);
  writeRow(w, row);
  // {"input":"a","ok":true} is 23 bytes with 6 quotes to escape, so 31 as a quoted JSON string;
  // less its 2 quotes, plus the comma, it adds 30.
  return core::jsonStringSize(text) - 2 + 1;  // no quotes of its own; a comma
}

std::string_view causeForCode(std::string_view code) {
  if (code == "RATE_LIMITED") return "rate_limited";
  if (code == "UPSTREAM_ERROR") return "bad_response";
  if (code == "INVALID_INPUT" || code == "TENANT_MISMATCH" || code == "EMULATED_BULK_CAP_EXCEEDED") {
    return "bad_arguments";
  }
  // Codes not listed above, "TIMEOUT" among them, end up here.
  return "internal";
}

core::Result<mcp::CallToolResult> WriteBulkResponse(std::string_view branding, const BulkResult& env) {
  std::string out;
  core::JsonWriter w(out);
  w.beginObject().key(response::responseKey(branding)).beginObject();
  w.key("status").string(statusText(env.Status));
  if (!env.JobID.empty()) w.key("job_id").string(env.JobID);
  w.key("total").number(env.Total).key("succeeded").number(env.Succeeded).key("failed").number(env.Failed);
  if (env.NextStart > 0) w.key("next_start").number(env.NextStart);
  if (!env.Results.empty()) {
    w.key("results").beginArray();
    for (const BulkRowResult& row : env.Results) writeRow(w, row);
    w.endArray();
  }
  if (env.Error) {
    w.key("error");
    writeError(w, *env.Error);
  }
  w.endObject().endObject();

  mcp::CallToolResult result = mcp::CallToolResult::text(std::move(out));
  if (env.Status == Status::Error) {
    result.isError = true;
    std::string cause = "internal";
    // The error's own Cause wins over the one derived from its code; "internal" remains when an
    // error envelope carries no Error at all.
    if (env.Error) cause = env.Error->Cause.empty() ? std::string(causeForCode(env.Error->Code)) : env.Error->Cause;
    result.meta["errorCause"] = std::move(cause);
  }
  return result;
}

std::optional<BulkRowError> ClassifyUpstreamError(const core::Error& err) {
  if (!err) return std::nullopt;
  BulkRowError e;
  const std::string& text = err.text();
  if (text.size() > kMaxMessageBytes) {
    // The limit applies to the text before the mark: a 512-byte text stays whole, a longer one
    // becomes at most 512 bytes plus the 3 of the ellipsis.
    e.Message = std::string(core::utf8Prefix(text, kMaxMessageBytes)).append(kEllipsis);
  } else {
    e.Message = text;
  }
  if (const auto* tm = core::as<upstream::TooManyRequestsError>(err)) {
    e.Code = "RATE_LIMITED";
    // In a fan-out this flag makes RunFanout abort the rows that are still unfinished.
    e.Terminal = tm->Terminal;
  } else {
    e.Code = "UPSTREAM_ERROR";
  }
  e.Cause = response::CauseOf(err);
  return e;
}

}  // namespace velloran::tools::bulk
