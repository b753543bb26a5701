/*
 * Builds the failures that bulk tools share: argument errors are returned as core::Error values,
 * while a failed upstream call is classified and written as an error envelope under the tool's
 * branding.
 */
#include "tools/bulk/bulk_tool.hpp"

#include "args/errors.hpp"

namespace velloran::tools::bulk {

core::Error bindFailure(const core::Error& bindError) {
  return core::Wrap("failed to parse tool input", args::ParseJSONUnmarshalError(bindError));
}

core::Error emptyList(std::string_view field) {
  return args::refusal("validation failed: " + std::string(field) + " must contain at least 1 entry");
}

core::Result<mcp::CallToolResult> failed(std::string_view branding, const core::Error& upstreamError) {
  return WriteBulkResponse(branding, failure(*ClassifyUpstreamError(upstreamError)));
}

}  // namespace velloran::tools::bulk
