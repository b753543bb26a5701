// File: registry/pipeline.hpp
//
// The tool-call pipeline that every call passes: three tool-handler
// middlewares around the tool's Handle, outermost first
//   1. handler errors: errors of category BadArguments become an
//      argument-error result with an example call; other errors are counted
//      and logged;
//   2. recovery: an exception escaping a tool becomes toolPanicError;
//   3. the spend cap: calls estimated above the cap need `confirm: true`;
// and the lifecycle hooks that log requests, count outcomes, write the
// telemetry lines, reword or add notices and clean text from outside.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "mcp/protocol.hpp"
#include "registry/registry.hpp"

namespace velloran::registry {

// toolPanicError: a tool crashed while handling a call. Internal.
struct toolPanicError {
  std::string tool;
  std::string value;  // what was thrown
  std::string text() const;
  core::Category category() const { return core::Category::Internal; }
};

// buildPipeline(): the middlewares and hooks of this server.
Pipeline buildPipeline(const PipelineInputs& in);

// tokenFingerprint(): the first 12 hex digits of the SHA-256 of the caller's
// key in hosted mode; "-" otherwise.
std::string tokenFingerprint(const core::Context& ctx, bool hosted);

// redactKey(): `text` with every run that matches at least the first 8 bytes
// of `key` (and as much more of it as follows) replaced by "[REDACTED]".
// Keys shorter than 8 bytes redact nothing.
std::string redactKey(std::string_view text, std::string_view key);

// cleanClientField(): a client name or version as logged: cut to 4096 bytes,
// the caller's key redacted, cut to 64 bytes.
std::string cleanClientField(std::string_view value, std::string_view key);

// argumentErrorResult(): the error result for a call that failed on its
// arguments: the error text and, when the tool is known, an example call.
mcp::CallToolResult argumentErrorResult(const core::Error& err, const mcp::ToolDefinition* tool);

// The cause word of a result too large to send.
inline constexpr std::string_view kCauseResultTooLarge = "result_too_large";

// resultTooLarge(): the error result that replaces a result of `size` bytes
// when the limit is `limit` bytes; it tells the model how to ask for less.
mcp::CallToolResult resultTooLarge(std::string_view tool, std::size_t size, std::size_t limit);

// refusedProductNotice(): the notice added to refused calls, "%s" standing
// for the product; shorter when account_balance is disabled.
std::string refusedProductNotice(bool accountBalanceDisabled);

}  // namespace velloran::registry
