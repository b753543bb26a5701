// File: tools/bulk/bulk_tool.hpp
//
// What the bulk tools' handlers share: the argument errors they return (the
// call pipeline answers those with an example call) and the envelope of a
// failed upstream call. Included by the bulk tools' .cpp files only.
//
//   auto args = args::bindArgs<Args>(req.arguments, kArgs);
//   if (!args) return bulk::bindFailure(args.error());
//   if (args->domains.empty()) return bulk::emptyList("domains");
//   if (!created) return bulk::failed(branding_, created.error());
//   return bulk::WriteBulkResponse(branding_, bulk::completed(std::move(rows)));
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "mcp/protocol.hpp"
#include "tools/bulk/envelope.hpp"

namespace velloran::tools::bulk {

// bindFailure(): "failed to parse tool input: ..." (a wrongly typed member
// reads as the invalid-input sentinel).
core::Error bindFailure(const core::Error& bindError);

// emptyList(): "validation failed: <field> must contain at least 1 entry".
core::Error emptyList(std::string_view field);

// failed(): the error envelope of a failed upstream call.
core::Result<mcp::CallToolResult> failed(std::string_view branding, const core::Error& upstreamError);

}  // namespace velloran::tools::bulk
