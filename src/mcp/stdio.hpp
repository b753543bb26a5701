// File: mcp/stdio.hpp
//
// serveStdio(): MCP over standard input and output. One message per line
// (UTF-8 JSON, ended by "\n"; a trailing "\r" is stripped and blank lines are
// skipped). One reader thread reads the lines and answers what needs no I/O
// (initialize, lists, errors, subscriptions) at once, in order; tool calls run
// concurrently on a worker pool and may be answered out of order. Each answer
// is written whole, as one line: by the thread that made it when the client
// takes it at once, otherwise by one writer thread, so neither the reader
// nor a worker ever blocks on a client that stops reading. Standard
// output carries nothing but MCP messages. notifications/cancelled cancels
// the context of the tool call it names, which then gets no answer.
//
//   auto err = mcp::serveStdio(server, ctx, {.handleSignals = true});
//
// Serving ends without error when input ends, when `ctx` ends, on SIGINT or
// SIGTERM (with `handleSignals`), or when standard output is closed (EPIPE).
// It then stops reading, cancels the calls still running (they are left
// unanswered), waits for the workers up to `shutdownDeadline`, writes the
// answers already made within the same deadline, and returns. When a worker
// is still running at the deadline it returns errWorkersStillRunning(): the
// caller must then end the process without running static destructors. A
// read or write failure of another kind ends serving with an error.
//
// Bad input never stops serving: a line that is not JSON gets a -32700 error
// without id, a line longer than `maxLineBytes` (4 MiB by default) is
// discarded and answered with -32600, and so on (see parseMessage).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "core/context.hpp"
#include "core/error.hpp"

namespace velloran::mcp {

class Server;

// The longest line read: 4 MiB, the same cap as an HTTP request body. Larger
// lines are refused, not truncated.
inline constexpr std::size_t kMaxStdioLineBytes = 4u << 20;

struct StdioOptions {
  int inFd = 0;
  int outFd = 1;
  std::size_t maxLineBytes = kMaxStdioLineBytes;
  std::size_t maxWorkers = 64;  // requests running at once; more wait in order
  bool handleSignals = false;   // SIGINT and SIGTERM end serving
  // How long the way out may take: cancelled calls must return and the
  // answers already made be written within it.
  std::chrono::milliseconds shutdownDeadline = std::chrono::seconds(3);
  // Reading pauses while this much output waits for a client that does not
  // read; the end of input and signals are still seen.
  std::size_t maxQueuedOutputBytes = 64u << 20;
};

// errWorkersStillRunning(): serving ended, but a call did not return within
// the shutdown deadline although it was cancelled.
const core::Error& errWorkersStillRunning();

core::Error serveStdio(std::shared_ptr<const Server> server, const core::Context& ctx, StdioOptions options = {});

}  // namespace velloran::mcp
