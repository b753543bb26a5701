// File: mcp/tasks.hpp
//
// Tasks: a tool call that answers with a handle at once and is followed up
// later (tasks/get, tasks/result, tasks/cancel, tasks/list), instead of
// holding the request open until the work is done. Both protocol eras have
// them: the handshake era in the core protocol (a `task` member in the
// tools/call params asks for one), the stateless era as the extension
// "io.modelcontextprotocol/tasks" (the request's client capabilities declare
// it, and the server decides).
//
// The Server speaks the wire; a TaskService knows the tasks. A tool that
// supports tasks declares it in its definition (`execution.taskSupport`),
// sees CallToolRequest::asTask when the client can take one, and answers
// with CallToolResult::task set instead of waiting:
//
//   if (req.asTask) return mcp::CallToolResult::started(task);
//   ...
//   server->setTasks(service);  // before serving
//
// A completed task's result is the result of an ordinary tool call that
// the service names (TaskReading::resultCall), run through the same pipeline
// as any call, so that nothing needs to be kept between the requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace velloran::mcp {

// The extension name of the stateless era's tasks.
inline constexpr std::string_view kTasksExtension = "io.modelcontextprotocol/tasks";

enum class TaskStatus { Working, InputRequired, Completed, Failed, Cancelled };

// taskStatusName(): the wire name ("working", "input_required", ...).
std::string_view taskStatusName(TaskStatus s);

// isTerminal(): completed, failed or cancelled.
inline bool isTerminal(TaskStatus s) {
  return s == TaskStatus::Completed || s == TaskStatus::Failed || s == TaskStatus::Cancelled;
}

// Task: what both eras say about a task.
struct Task {
  std::string taskId;
  TaskStatus status = TaskStatus::Working;
  std::string statusMessage;  // empty: none
  core::WallTime createdAt;
  core::WallTime lastUpdatedAt;
  std::optional<std::int64_t> ttlMs;  // how long the task is kept; nullopt: no limit
  std::int64_t pollIntervalMs = 0;    // the suggested poll interval; 0: none
};

// TaskPage: one page of tasks/list.
struct TaskPage {
  std::vector<Task> tasks;
  std::string nextCursor;  // empty: the last page
};

// UnknownTask: the error of a task ID that names no task of the caller
// (malformed, altered, another key's, or gone); answered with -32602.
struct UnknownTask {
  std::string why;
  std::string text() const { return "unknown task: " + why; }
};

// InvalidCursor: a tasks/list cursor this server did not make (-32602).
struct InvalidCursor {
  std::string text() const { return "invalid cursor"; }
};

// TaskService: the tasks of a server. Every method may run on any thread
// at once, and may block on the network (the transports run them on their
// workers).
class TaskService {
 public:
  virtual ~TaskService() = default;

  // TaskService::get(): the task as it stands now; when it completed, also
  // the tool call whose result is its result.
  struct Reading {
    Task task;
    std::optional<std::string> resultTool;  // the tool to call for the result
    boost::json::object resultArguments;    // and its arguments
  };
  virtual core::Result<Reading> get(const core::Context& ctx, std::string_view taskId) = 0;

  // TaskService::cancel(): cancels a working task. `cancelledNow` tells a
  // task cancelled by this call from one that had already ended (completed,
  // failed or cancelled), which is returned as it stands.
  struct Cancelled {
    Task task;
    bool cancelledNow = false;
  };
  virtual core::Result<Cancelled> cancel(const core::Context& ctx, std::string_view taskId) = 0;

  // TaskService::list(): the caller's tasks, one page from `cursor` (empty:
  // the first page); a cursor this service did not make is InvalidCursor.
  virtual core::Result<TaskPage> list(const core::Context& ctx, std::string_view cursor) = 0;
};

}  // namespace velloran::mcp
