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
//
// A client that takes MCP tasks gets no wait at all: the creating call
// answers with a task whose ID is the job's (with its creation time), and
// JobTasks answers tasks/get, tasks/cancel and tasks/list from the upstream
// job on any replica or after a restart; a completed task's result is what
// bulk_job_results answers for it.
//   auto tasks = std::make_shared<tools::JobTasks>(clientPtr);
//   tools::BulkWhoisTool tool(client, "velloranapi", {}, limit, tasks);
//   server->setTasks(tasks);
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/defaults.hpp"
#include "mcp/tasks.hpp"
#include "tools/bulk/bulk_tool_base.hpp"

namespace velloran::store {
class Shared;
}

namespace velloran::tools {

// JobTasks: the native bulk jobs as MCP tasks. The task ID is the job ID
// with its creation time, bound to the caller's key like a job ID, so any
// replica reads a task from the upstream alone. Two things are kept: the
// IDs this process created, per key, for tasks/list (bounded: the newest
// kListPerKey for each of the latest kListKeys keys; lost on restart), and
// the cancelled tasks, because the upstream cannot stop a job: a cancelled
// task's job runs on upstream, and bulk_job_status and bulk_job_results
// still read it. The cancellations live in Redis when the replicas share
// one (velloranapi:taskcancel:<digest>), else in memory (bounded), for
// kCancelLifetime.
class JobTasks final : public mcp::TaskService {
 public:
  static constexpr std::size_t kListPerKey = 100;
  static constexpr std::size_t kListKeys = 1000;
  static constexpr std::size_t kListPage = 20;
  static constexpr std::size_t kMaxCancelled = 10000;
  static constexpr core::Duration kCancelLifetime = std::chrono::hours(24 * 7);

  struct Options {
    core::Duration pollInterval = std::chrono::seconds(2);  // suggested to requesters
    const core::Clock* clock = nullptr;                     // default: the system clock
    std::shared_ptr<store::Shared> shared;                  // cancellations across replicas; may be null
  };
  JobTasks(std::shared_ptr<upstream::WhoisClient> client, Options options);
  explicit JobTasks(std::shared_ptr<upstream::WhoisClient> client) : JobTasks(std::move(client), Options{}) {}

  // JobTasks::started(): the task of a job the caller's call just created
  // (`prefix` and `requestId` as in a job ID, `total` its entries); it is
  // remembered for tasks/list.
  mcp::Task started(const core::Context& ctx, std::string_view prefix, std::string_view requestId,
                    std::int64_t total);

  core::Result<Reading> get(const core::Context& ctx, std::string_view taskId) override;
  core::Result<Cancelled> cancel(const core::Context& ctx, std::string_view taskId) override;
  core::Result<mcp::TaskPage> list(const core::Context& ctx, std::string_view cursor) override;

 private:
  bool isCancelled(const core::Context& ctx, const std::string& taskId);
  void markCancelled(const core::Context& ctx, const std::string& taskId);

  const std::shared_ptr<upstream::WhoisClient> client_;
  Options options_;
  const core::Clock& clock_;

  std::mutex mu_;
  std::unordered_map<std::string, std::deque<std::string>> created_;  // key digest -> task IDs, oldest first
  std::deque<std::string> keyOrder_;                                   // key digests, oldest first
  std::unordered_map<std::string, core::WallTime> cancelled_;          // task ID -> until
  std::deque<std::string> cancelOrder_;
};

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
  // With `tasks`, the tool declares task support and runs as a task when
  // the client takes one.
  BulkWhoisTool(upstream::WhoisClient& client, std::string branding, NativeJobTiming timing = {},
                std::size_t resultLimit = kDefaultResultLimit, std::shared_ptr<JobTasks> tasks = nullptr);
  core::Result<mcp::CallToolResult> Handle(const core::Context& ctx, const mcp::CallToolRequest& req) override;

 private:
  const NativeJobTiming timing_;
  const std::size_t resultLimit_;
  const std::shared_ptr<JobTasks> tasks_;
};

class BulkEmailVerificationTool final : public BulkToolBase {
 public:
  BulkEmailVerificationTool(upstream::WhoisClient& client, std::string branding, NativeJobTiming timing = {},
                            std::size_t resultLimit = kDefaultResultLimit, std::shared_ptr<JobTasks> tasks = nullptr);
  core::Result<mcp::CallToolResult> Handle(const core::Context& ctx, const mcp::CallToolRequest& req) override;

 private:
  const NativeJobTiming timing_;
  const std::size_t resultLimit_;
  const std::shared_ptr<JobTasks> tasks_;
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
