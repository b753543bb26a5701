// File: mcp/worker_pool.hpp
//
// WorkerPool: runs MCP requests off the thread that reads them. Threads are
// started on demand, when a task arrives and no thread is idle, up to a cap;
// beyond the cap tasks wait in order. A thread that stays idle for a while
// ends, so a burst does not leave its threads behind. Threads get a small
// stack: a request in flight costs one thread, mostly blocked in upstream I/O.
//
//   mcp::WorkerPool pool({.maxThreads = 64});
//   pool.submit([=] { server->handle(ctx, std::move(msg), sink); });
//
// The pool's state outlives the object: destroying the pool drops the tasks
// that have not started and lets running ones finish on their own (a stopped
// transport abandons its in-flight work); drain() waits for them instead.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace velloran::mcp {

class WorkerPool {
 public:
  struct Options {
    std::size_t maxThreads = 64;
    std::size_t stackBytes = 0;  // 0: the default of this build (1 MiB, more under sanitizers)
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(30);
  };

  WorkerPool();
  explicit WorkerPool(Options options);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // WorkerPool::submit(): runs `task` on a pool thread. A task must not
  // throw. Returns false (and drops the task) once the pool is stopping or
  // when no thread can be started at all.
  bool submit(std::function<void()> task);

  // WorkerPool::drain(): stops taking tasks, drops the ones not started and
  // waits until the running ones have returned.
  void drain();

  // WorkerPool::threads(): threads alive now (for tests and metrics).
  std::size_t threads() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velloran::mcp
