#include "core/worker_pool.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace velloran::core {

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
  std::size_t threads = 0;  // started and not yet ended
  std::size_t waiting = 0;  // threads blocked waiting for a task
  std::size_t running = 0;  // threads running a task
  std::vector<pthread_t> ended;  // threads that left their loop, to be joined
  bool stopping = false;

  static void* threadMain(void* arg);
  void loop();
  // takeEnded(): the ended threads, for joining outside the lock.
  std::vector<pthread_t> takeEnded() {
    std::vector<pthread_t> out;
    out.swap(ended);
    return out;
  }
};

void* WorkerPool::State::threadMain(void* arg) {
  std::unique_ptr<std::shared_ptr<State>> self(static_cast<std::shared_ptr<State>*>(arg));
  (*self)->loop();
  return nullptr;
}

void WorkerPool::State::loop() {
  std::unique_lock lock(mu);
  for (;;) {
    ++waiting;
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
  ended.push_back(pthread_self());
  idle.notify_all();
}

namespace {

void joinAll(const std::vector<pthread_t>& threads) {
  for (pthread_t t : threads) pthread_join(t, nullptr);
}

}  // namespace

WorkerPool::WorkerPool() : WorkerPool(Options{}) {}

WorkerPool::WorkerPool(Options options) : state_(std::make_shared<State>()) {
  if (options.maxThreads == 0) options.maxThreads = 1;
  if (options.stackBytes == 0) options.stackBytes = kDefaultStack;
  state_->options = options;
}

WorkerPool::~WorkerPool() {
  if (abandoned_) return;  // the threads still running own the state
  drain();
}

bool WorkerPool::submit(std::function<void()> task) {
  State& s = *state_;
  std::vector<pthread_t> ended;
  bool accepted = false;
  {
    std::unique_lock lock(s.mu);
    ended = s.takeEnded();
    if (!s.stopping) {
      s.tasks.push_back(std::move(task));
      accepted = true;
      if (s.waiting >= s.tasks.size() || s.threads >= s.options.maxThreads) {
        s.work.notify_one();
      } else {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, s.options.stackBytes);
        auto* arg = new std::shared_ptr<State>(state_);
        pthread_t tid;
        const int rc = pthread_create(&tid, &attr, &State::threadMain, arg);
        pthread_attr_destroy(&attr);
        if (rc == 0) {
          ++s.threads;
        } else {
          delete arg;
          if (s.threads == 0) {  // nobody will ever take it
            s.tasks.pop_back();
            accepted = false;
          }
        }
      }
    }
  }
  joinAll(ended);  // threads that ended idle; each has left its loop
  return accepted;
}

bool WorkerPool::shutdown(std::chrono::milliseconds deadline) { return stop(&deadline); }

void WorkerPool::drain() { (void)stop(nullptr); }

bool WorkerPool::stop(const std::chrono::milliseconds* deadline) {
  State& s = *state_;
  std::vector<pthread_t> ended;
  bool all = true;
  {
    std::unique_lock lock(s.mu);
    s.stopping = true;
    s.tasks.clear();
    s.work.notify_all();
    const auto gone = [&] { return s.threads == 0; };
    if (deadline) {
      all = s.idle.wait_for(lock, *deadline, gone);
    } else {
      s.idle.wait(lock, gone);
    }
    ended = s.takeEnded();
  }
  joinAll(ended);
  if (!all) abandoned_ = true;
  return all;
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

std::size_t WorkerPool::running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

}  // namespace velloran::core
