// File: core/worker_pool.hpp
//
// WorkerPool: runs tasks (MCP requests, balance refreshes, fan-out rows) off
// the thread that submits them. Threads are started on demand, when a task
// arrives and no thread is idle, up to a cap; beyond the cap tasks wait in
// order. A thread that stays idle for a while
// ends (and is joined by the next submit or by shutdown), so a burst does not
// leave its threads behind. Threads get a small stack: a request in flight
// costs one thread, mostly blocked in upstream I/O. No thread is ever
// detached: every thread the pool starts is joined by it.
//
//   core::WorkerPool pool({.maxThreads = 64});
//   pool.submit([=] { server->handle(ctx, std::move(msg), sink); });
//   ...  // cancel the contexts of the running tasks, then:
//   if (!pool.shutdown(3s)) { /* some task ignored its cancellation */ }
//
// The owner stops the pool with shutdown(), after cancelling what runs. The
// destructor shuts down without a deadline, unless an earlier shutdown() gave
// up: then the threads still running keep the pool's state alive on their
// own, and the process must end without running static destructors.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace velloran::core {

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

  // WorkerPool::shutdown(): stops taking tasks, drops the ones not started
  // and waits up to `deadline` for the running ones to return, then joins
  // every thread. Returns false when tasks were still running at the
  // deadline (their threads are left running; see the file comment).
  bool shutdown(std::chrono::milliseconds deadline);

  // WorkerPool::drain(): shutdown() without a deadline.
  void drain();

  // WorkerPool::threads(): threads alive now (for tests and metrics).
  std::size_t threads() const;
  // WorkerPool::running(): tasks running now.
  std::size_t running() const;

  struct State;

 private:
  bool stop(const std::chrono::milliseconds* deadline);  // null: no deadline

  std::shared_ptr<State> state_;
  bool abandoned_ = false;  // a shutdown gave up on running tasks
};

}  // namespace velloran::core
