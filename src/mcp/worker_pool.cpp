/*
 * Queues tasks under one mutex and runs them on detached threads that are started as tasks need
 * them. submit() pushes a task, then wakes a waiter or starts a thread; loop() takes tasks from
 * the front until the pool stops or its wait times out. Each thread holds a share of the State, so
 * the pool object may go first.
 */
#include "mcp/worker_pool.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace velloran::mcp {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kDefaultStack = 8u << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t kDefaultStack = 8u << 20;
#else
constexpr std::size_t kDefaultStack = 1u << 20;
#endif
#else
constexpr std::size_t kDefaultStack = 1u << 20;
#endif

}  // namespace

struct WorkerPool::State {
  Options options;
  mutable std::mutex mu;
  std::condition_variable work;  // a task arrived or the pool stops
  std::condition_variable idle;  // a thread finished its task or ended
  std::deque<std::function<void()>> tasks;
  std::size_t threads = 0;
  std::size_t waiting = 0;  // threads blocked waiting for a task
  std::size_t running = 0;  // threads running a task
  bool stopping = false;

  static void* threadMain(void* arg);
  void loop();
};

void* WorkerPool::State::threadMain(void* arg) {
  // Takes over the heap-allocated shared_ptr made in submit(), which keeps State alive until this
  // thread ends.
  std::unique_ptr<std::shared_ptr<State>> self(static_cast<std::shared_ptr<State>*>(arg));
  (*self)->loop();
  return nullptr;
}

void WorkerPool::State::loop() {
  std::unique_lock lock(mu);
  for (;;) {
    ++waiting;
    // The predicate is tested before blocking, so a new thread finds its task without a notify.
    const bool got = work.wait_for(lock, options.idleTimeout, [&] { return stopping || !tasks.empty(); });
    --waiting;
    if (stopping || !got) break;  // stopped, or idle for too long
    std::function<void()> task = std::move(tasks.front());
    tasks.pop_front();
    ++running;
    lock.unlock();
    task();
    task = nullptr;  // release what the task captured outside the lock
    lock.lock();
    --running;
    idle.notify_all();
  }
  --threads;
  idle.notify_all();
}

WorkerPool::WorkerPool() : WorkerPool(Options{}) {}

WorkerPool::WorkerPool(Options options) : state_(std::make_shared<State>()) {
  // With a cap of 0, submit() would queue the first task and never start a thread.
  if (options.maxThreads == 0) options.maxThreads = 1;
  if (options.stackBytes == 0) options.stackBytes = kDefaultStack;
  state_->options = options;
}

WorkerPool::~WorkerPool() {
  std::lock_guard lock(state_->mu);
  state_->stopping = true;
  state_->tasks.clear();
  state_->work.notify_all();
}

bool WorkerPool::submit(std::function<void()> task) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (s.stopping) return false;
  s.tasks.push_back(std::move(task));
  // The queue already counts the new task: with one waiter and two tasks queued, 1 >= 2 fails and
  // a thread is started unless the cap is reached.
  if (s.waiting >= s.tasks.size() || s.threads >= s.options.maxThreads) {
    s.work.notify_one();
    return true;
  }

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, s.options.stackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* arg = new std::shared_ptr<State>(state_);
  pthread_t tid;
  // The lock is still held, so the new thread cannot get past the lock in loop() before it is
  // counted.
  const int rc = pthread_create(&tid, &attr, &State::threadMain, arg);
  pthread_attr_destroy(&attr);
  if (rc == 0) {
    ++s.threads;
    return true;
  }
  delete arg;
  if (s.threads > 0) return true;  // a running thread will take it later
  s.tasks.pop_back();
  return false;
}

void WorkerPool::drain() {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  s.stopping = true;
  s.tasks.clear();
  s.work.notify_all();
  // Called from a pool task this would never return, as that task counts as running.
  s.idle.wait(lock, [&] { return s.running == 0 && s.threads == 0; });
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

}  // namespace velloran::mcp
