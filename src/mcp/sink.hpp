// File: mcp/sink.hpp
//
// Sink: where the answer to one inbound message goes. A transport gives each
// message its own sink: stdio writes lines to standard output, the HTTP
// transport writes a JSON body or server-sent events. Request-scoped
// notifications (progress) go out through `notify` before the one `reply`.
//
// ProgressReporter: what a tool handler uses to report progress when the
// client asked for it (a progress token in the request's `_meta`):
//
//   if (req.progress) req.progress->report(done, total, "3 of 10 jobs finished");
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velloran::mcp {

class Sink {
 public:
  virtual ~Sink() = default;
  // Sink::notify(): one complete JSON-RPC notification that belongs to the
  // request, written before its reply.
  virtual void notify(std::string message) = 0;
  // Sink::reply(): the final answer; called at most once per message, and
  // not at all for notifications or cancelled requests.
  virtual void reply(std::string message) = 0;
};

// spaceAfterProgress(): a reply waits until 15 ms have passed since the last
// progress event of its request (`last`; the epoch when none was sent). A
// progress event and the final answer written back to back can reach the
// client in one read; some clients then handle the progress only after the
// request closed and drop it. Both transports' sinks call it in reply().
void spaceAfterProgress(std::chrono::steady_clock::time_point last);

// ProgressReporter: safe to call from any thread; reports after the call
// finished are dropped, as are values that do not increase.
class ProgressReporter {
 public:
  // `tokenJson` is the progress token as JSON (a string or a number).
  ProgressReporter(std::string tokenJson, std::shared_ptr<Sink> sink);

  // ProgressReporter::report(): sends notifications/progress with `progress`
  // (which must grow from report to report), an optional `total` and an
  // optional `message`. Returns false when nothing was sent.
  bool report(double progress, std::optional<double> total = std::nullopt, std::string_view message = {});

  // ProgressReporter::finish(): no report goes out after this (the server
  // calls it before it writes the reply).
  void finish();

 private:
  std::mutex mu_;
  const std::string token_;
  std::shared_ptr<Sink> sink_;  // null once finished
  std::optional<double> last_;
};

}  // namespace velloran::mcp
