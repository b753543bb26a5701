/*
 * Formats progress reports as JSON-RPC notifications, then checks and sends them under a mutex
 * shared with finish(), and spaces a reply from the last one.
 */
#include "mcp/sink.hpp"

#include <cmath>
#include <thread>

#include "core/json_writer.hpp"
#include "mcp/jsonrpc.hpp"

namespace velloran::mcp {

void spaceAfterProgress(std::chrono::steady_clock::time_point last) {
  constexpr auto kProgressSpacing = std::chrono::milliseconds(15);
  if (last == std::chrono::steady_clock::time_point()) return;
  const auto since = std::chrono::steady_clock::now() - last;
  // If the last event was 4 ms ago, this sleeps 11 ms; from 15 ms on it doesn't wait.
  if (since < kProgressSpacing) std::this_thread::sleep_for(kProgressSpacing - since);
}

ProgressReporter::ProgressReporter(std::string tokenJson, std::shared_ptr<Sink> sink)
    : token_(std::move(tokenJson)), sink_(std::move(sink)) {}

bool ProgressReporter::report(double progress, std::optional<double> total, std::string_view message) {
  // JSON has no NaN or infinity, and a NaN would slip past the `<=` check below, which is false
  // for it.
  if (!std::isfinite(progress) || (total && !std::isfinite(*total))) return false;
  std::string params;
  params.reserve(96 + message.size());
  params.append(R"({"progressToken":)").append(token_).append(R"(,"progress":)");
  core::appendJsonNumber(params, progress);
  if (total) {
    params.append(R"(,"total":)");
    core::appendJsonNumber(params, *total);
  }
  if (!message.empty()) {
    params.append(R"(,"message":)");
    core::appendJsonString(params, message);
  }
  params.push_back('}');
  std::string line = writeNotification("notifications/progress", params);

  // The lock orders reports from several threads, so values go out increasing.
  std::lock_guard lock(mu_);
  if (!sink_ || (last_ && progress <= *last_)) return false;
  last_ = progress;
  // Sent with mu_ held, so finish() waits for a send under way; notify() must not call back into
  // this reporter, or it deadlocks.
  sink_->notify(std::move(line));
  return true;
}

void ProgressReporter::finish() {
  std::lock_guard lock(mu_);
  sink_.reset();
}

}  // namespace velloran::mcp
