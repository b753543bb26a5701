// File: tools/bulk/native_job_tools.hpp
//
// The tools over the upstream's native asynchronous bulk jobs:
//   - BulkWhoisTool, "bulk_whois", and BulkEmailVerificationTool,
//     "bulk_email_verification": create one upstream job for the whole list
//     (up to 10,000 entries), poll it every `pollCadence` for up to
//     `waitBudget` (2 s and 20 s in the server), and answer either with the
//     job's rows or, when it is still running, with a `job_id`;
//   - BulkJobStatusTool, "bulk_job_status", and BulkJobResultsTool,
//     "bulk_job_results": continue a job from its `job_id`, which must have
//     been issued for the caller's API key. Status reports progress only;
//     results returns the rows once the job is done (progress before), from
//     row `start` on, as many as fit in one answer, with `next_start` while
//     rows remain.
//
// Once a job is created, every answer of the creating call carries its
// job_id unless it carries the job's rows: a finished job whose rows do not
// fit in one answer is handed over like a running one, and a failed poll or
// results fetch is an error envelope with the job_id beside the error.
//   tools::BulkWhoisTool tool(client, "velloranapi", 20s, 2s);
//   tool.Handle(ctx, req);  // {"domains":["a.com","b.com"]}: rows, or "running" with a job_id
//
// The server stores nothing between calls: a job lives upstream (it is never
// cancelled by the server) and its job_id carries all that is needed to
// find it again. While bulk_whois or bulk_email_verification waits, each
// poll's count of processed entries goes out as progress, when the client
// asked for progress.
#pragma once

#include <cstddef>
#include <string>

#include "core/context.hpp"
#include "core/defaults.hpp"
#include "tools/bulk/bulk_tool_base.hpp"

namespace velloran::tools {

// NativeJobTiming: how long a creating call waits for its job, and how often it polls.
struct NativeJobTiming {
  core::Duration waitBudget = std::chrono::seconds(20);
  core::Duration pollCadence = std::chrono::seconds(2);
};

// The most bytes one answer may take on the wire: the server's result limit
// (0: none). Rows beyond it are left to bulk_job_results.
inline constexpr std::size_t kDefaultResultLimit = static_cast<std::size_t>(defaults::kMaxResultBytes);

class BulkWhoisTool final : public BulkToolBase {
 public:
  // `client` must outlive the tool; `branding` names the envelope's key.
  BulkWhoisTool(upstream::WhoisClient& client, std::string branding, NativeJobTiming timing = {},
                std::size_t resultLimit = kDefaultResultLimit);
  core::Result<mcp::CallToolResult> Handle(const core::Context& ctx, const mcp::CallToolRequest& req) override;

 private:
  const NativeJobTiming timing_;
  const std::size_t resultLimit_;
};

class BulkEmailVerificationTool final : public BulkToolBase {
 public:
  BulkEmailVerificationTool(upstream::WhoisClient& client, std::string branding, NativeJobTiming timing = {},
                            std::size_t resultLimit = kDefaultResultLimit);
  core::Result<mcp::CallToolResult> Handle(const core::Context& ctx, const mcp::CallToolRequest& req) override;

 private:
  const NativeJobTiming timing_;
  const std::size_t resultLimit_;
};

class BulkJobStatusTool final : public BulkToolBase {
 public:
  BulkJobStatusTool(upstream::WhoisClient& client, std::string branding);
  core::Result<mcp::CallToolResult> Handle(const core::Context& ctx, const mcp::CallToolRequest& req) override;
};

class BulkJobResultsTool final : public BulkToolBase {
 public:
  BulkJobResultsTool(upstream::WhoisClient& client, std::string branding,
                     std::size_t resultLimit = kDefaultResultLimit);
  core::Result<mcp::CallToolResult> Handle(const core::Context& ctx, const mcp::CallToolRequest& req) override;

 private:
  const std::size_t resultLimit_;
};

}  // namespace velloran::tools
