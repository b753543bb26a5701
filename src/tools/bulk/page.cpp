#include "tools/bulk/page.hpp"

#include <fmt/format.h>

#include <utility>

namespace velloran::tools::bulk {

namespace {

// Room for what the estimate of a cut page does not count: the
// `,"results":[]` around the rows and its escaping.
constexpr std::size_t kSlack = 64;

// page(): the completed envelope of `rows`, the job's rows from `start`.
// A page without rows names no next start: it would send the client back
// to the same row for ever.
BulkResult page(std::vector<BulkRowResult> rows, std::int64_t start, std::int64_t jobRows) {
  const auto answered = static_cast<std::int64_t>(rows.size());
  BulkResult env = completed(std::move(rows));
  if (answered > 0 && start - 1 + answered < jobRows) env.NextStart = start + answered;
  return env;
}

// rowsThatFit(): how many of `rows`, from the first, fit within `limit`
// beside the envelope's own fields (written with their widest counts).
std::size_t rowsThatFit(std::string_view branding, const std::vector<BulkRowResult>& rows, std::int64_t start,
                        std::size_t limit) {
  BulkResult bare;
  const auto n = static_cast<std::int64_t>(rows.size());
  bare.Total = bare.Succeeded = bare.Failed = n;
  bare.NextStart = start + n;
  auto head = WriteBulkResponse(branding, bare);
  std::size_t used = (head ? mcp::encodedSize(*head) : 0) + kSlack;
  std::size_t fit = 0;
  for (const BulkRowResult& row : rows) {
    used += rowWireSize(row);
    if (used > limit) break;
    ++fit;
  }
  return fit;
}

}  // namespace

bool fitsResultLimit(const mcp::CallToolResult& result, std::size_t limit) {
  return limit == 0 || mcp::encodedSize(result) <= limit;
}

core::Result<mcp::CallToolResult> WriteRowsPage(std::string_view branding, std::vector<BulkRowResult> rows,
                                                std::int64_t start, std::int64_t jobRows, std::size_t limit) {
  // Most pages fit whole: written once.
  BulkResult env = page(std::move(rows), start, jobRows);
  auto answer = WriteBulkResponse(branding, env);
  if (!answer || env.Results.empty() || fitsResultLimit(*answer, limit)) return answer;

  rows = std::move(env.Results);
  std::size_t keep = rowsThatFit(branding, rows, start, limit);
  if (keep == 0) {
    // Not even the first row fits: say so in its place, and move on.
    BulkRowResult& first = rows.front();
    first = BulkRowResult{
        .Input = std::move(first.Input),
        .Error = BulkRowError{.Code = "RESULT_TOO_LARGE",
                              .Message = fmt::format(
                                  "this row alone is larger than the {} bytes this server sends in one answer",
                                  limit)}};
    keep = 1;
  }
  for (;;) {
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(keep), rows.end());
    env = page(std::move(rows), start, jobRows);
    answer = WriteBulkResponse(branding, env);
    if (!answer || keep == 1 || fitsResultLimit(*answer, limit)) return answer;
    rows = std::move(env.Results);
    --keep;  // the estimate fell short: one row fewer
  }
}

}  // namespace velloran::tools::bulk
