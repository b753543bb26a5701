// File: tools/bulk/page.hpp
//
// Answers of the native job tools that fit the server's result limit. The
// call pipeline never sends a result over that limit (it answers
// "result_too_large" instead, since a larger one can end the client's
// session), and a paid job's rows must not be lost that way. So these tools
// measure their answer first:
//   - bulk_whois and bulk_email_verification hand over the job_id instead
//     of rows that do not fit (`fitsResultLimit`);
//   - bulk_job_results answers the first rows that fit, with `next_start`
//     naming the row the next call starts at (`WriteRowsPage`).
//
//   auto answer = bulk::WriteBulkResponse(branding, bulk::completed(std::move(rows)));
//   if (answer && !bulk::fitsResultLimit(*answer, limit)) ...  // hand over the job_id
//
//   // rows 4001.. of a 10,000-row job: {"status":"completed","total":2400,...,"next_start":6401,"results":[...]}
//   return bulk::WriteRowsPage(branding, std::move(rows), 4001, 10000, limit);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "mcp/protocol.hpp"
#include "tools/bulk/envelope.hpp"

namespace velloran::tools::bulk {

// fitsResultLimit(): whether `result` takes at most `limit` bytes on the
// wire, measured as the call pipeline measures it; a limit of 0 is none.
bool fitsResultLimit(const mcp::CallToolResult& result, std::size_t limit);

// WriteRowsPage(): a completed envelope over `rows`, which are the job's rows
// from row number `start` (counted from 1) of `jobRows` in all: as many of
// them, from the first, as fit in `limit` bytes (0: no limit). The counts
// cover the rows answered; `next_start` is set while the job has rows after
// them (cut here to fit, or not asked for), never on a page without rows. A row too large to be sent even
// alone is answered as a failed row "RESULT_TOO_LARGE" without data, so a
// client that follows `next_start` always moves on.
core::Result<mcp::CallToolResult> WriteRowsPage(std::string_view branding, std::vector<BulkRowResult> rows,
                                                std::int64_t start, std::int64_t jobRows, std::size_t limit);

}  // namespace velloran::tools::bulk
