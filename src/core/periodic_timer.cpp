#include "core/periodic_timer.hpp"

#include <algorithm>
#include <condition_variable>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/no_destructor.hpp"

namespace velloran::core {

struct PeriodicTimer::Entry {
  Context ctx;
  Duration interval;
  std::function<void()> tick;
  SteadyTime next;
  bool running = false;  // guarded by the scheduler's mutex
};

namespace {

// The one timer thread and the timers it serves. Never destroyed, so a
// timer stopped during static destruction still finds it.
class Scheduler {
 public:
  void add(std::shared_ptr<PeriodicTimer::Entry> e) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(e));
    ++changes_;
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { loop(st); });
    cv_.notify_all();
  }

  // remove(): takes `e` off the schedule. With `wait`, also waits for a tick
  // of `e` in progress to return and, when no timer is left, joins the
  // thread; without it (from a cancellation callback) it only unschedules.
  void remove(const std::shared_ptr<PeriodicTimer::Entry>& e, bool wait) {
    std::unique_lock lock(mu_);
    std::erase(entries_, e);
    ++changes_;
    cv_.notify_all();
    if (!wait || std::this_thread::get_id() == threadID_) return;
    cv_.wait(lock, [&] { return !e->running; });
    if (!entries_.empty() || !thread_.joinable()) return;
    std::jthread last = std::move(thread_);
    last.request_stop();
    lock.unlock();
    last.join();
  }

 private:
  void loop(std::stop_token st) {
    std::unique_lock lock(mu_);
    threadID_ = std::this_thread::get_id();
    while (!st.stop_requested()) {
      std::erase_if(entries_, [](const auto& e) { return e->ctx.done(); });
      std::shared_ptr<PeriodicTimer::Entry> due;
      SteadyTime wake = SteadyTime::max();
      for (const auto& e : entries_) {
        if (!due || e->next < due->next) due = e;
        if (auto d = e->ctx.deadline()) wake = std::min(wake, *d);  // to drop it then
      }
      if (!due) {
        const auto seen = changes_;
        cv_.wait(lock, st, [&] { return changes_ != seen; });
        continue;
      }
      if (const SteadyTime now = std::chrono::steady_clock::now(); due->next > now) {
        const auto seen = changes_;
        cv_.wait_until(lock, st, std::min(wake, due->next), [&] { return changes_ != seen; });
        continue;
      }
      due->running = true;
      lock.unlock();
      try {
        due->tick();
      } catch (...) {
        // skipped; the next tick runs on time
      }
      lock.lock();
      due->running = false;
      due->next += due->interval;
      cv_.notify_all();
    }
    threadID_ = {};
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::shared_ptr<PeriodicTimer::Entry>> entries_;
  unsigned long changes_ = 0;  // bumped by every add and remove, to wake the thread
  std::jthread thread_;
  std::thread::id threadID_;
};

Scheduler& scheduler() {
  static NoDestructor<Scheduler> s;
  return *s;
}

}  // namespace

void PeriodicTimer::start(const Context& ctx, Duration interval, std::function<void()> tick) {
  if (interval <= Duration::zero()) return;
  std::lock_guard lock(mu_);
  if (entry_) return;
  entry_ = std::make_shared<Entry>(
      Entry{.ctx = ctx, .interval = interval, .tick = std::move(tick), .next = std::chrono::steady_clock::now() + interval});
  scheduler().add(entry_);
  onCancel_ = ctx.onCancel([weak = std::weak_ptr<Entry>(entry_)] {
    if (auto e = weak.lock()) scheduler().remove(e, false);
  });
}

void PeriodicTimer::stop() {
  std::lock_guard lock(mu_);
  onCancel_.reset();
  if (entry_) scheduler().remove(entry_, true);
}

}  // namespace velloran::core
