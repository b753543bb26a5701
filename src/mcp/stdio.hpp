// File: mcp/stdio.hpp
//
// serveStdio(): MCP over standard input and output. One message per line
// (UTF-8 JSON, ended by "\n"; a trailing "\r" is stripped and blank lines are
// skipped). One reader thread reads the lines and answers what needs no I/O
// (initialize, lists, errors) at once, in order; tool calls run concurrently
// on a worker pool and may be answered out of order. Each answer is written
// whole, one line, under a lock. Standard output carries nothing but MCP
// messages. notifications/cancelled cancels the context of the tool call it
// names, which then gets no answer.
//
//   auto err = mcp::serveStdio(server, ctx, {.handleSignals = true});
//
// Serving ends without error when input ends, when `ctx` ends, on SIGINT or
// SIGTERM (with `handleSignals`), or when standard output is closed (EPIPE);
// requests still running are then cancelled and left unanswered. A read or
// write failure of another kind ends it with an error.
//
// Bad input never stops serving: a line that is not JSON gets a -32700 error
// without id, a line longer than `maxLineBytes` (4 MiB by default) is
// discarded and answered with -32600, and so on (see parseMessage).
#pragma once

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
};

core::Error serveStdio(std::shared_ptr<const Server> server, const core::Context& ctx, StdioOptions options = {});

}  // namespace velloran::mcp
