#include "core/context.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "core/no_destructor.hpp"

namespace velloran::core {

const Error& errCanceled() {
  static const NoDestructor<Error> e(Error::New("context canceled", Category::Canceled));
  return *e;
}

const Error& errDeadlineExceeded() {
  static const NoDestructor<Error> e(Error::New("context deadline exceeded", Category::Timeout));
  return *e;
}

namespace detail {

struct ValueNode {
  const ContextKey* key;
  std::any value;
  std::shared_ptr<const ValueNode> parent;
};

struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::uint64_t nextId = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  std::vector<std::weak_ptr<CancelState>> children;

  // The callback being run by cancel(), and on which thread: a
  // registration removed meanwhile waits for it to return.
  std::uint64_t running = 0;
  std::thread::id runner;

  // cancel(): runs the callbacks one at a time, each taken out of the list
  // under the lock, so that removing a registration either prevents its
  // callback or waits for it to finish: the callback never runs on after
  // its registration is gone (and with it what the callback points at).
  void cancel() {
    std::vector<std::weak_ptr<CancelState>> kids;
    {
      std::unique_lock lock(mu);
      if (cancelled) return;
      cancelled = true;
      kids.swap(children);
      cv.notify_all();
      while (!callbacks.empty()) {
        auto [id, fn] = std::move(callbacks.front());
        callbacks.erase(callbacks.begin());
        running = id;
        runner = std::this_thread::get_id();
        lock.unlock();
        fn();
        lock.lock();
        running = 0;
        cv.notify_all();
      }
    }
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->cancel();
    }
  }

  // forget(): removes callback `id`; when cancel() is running it on another
  // thread, returns only once it has finished.
  void forget(std::uint64_t id) {
    std::unique_lock lock(mu);
    std::erase_if(callbacks, [id](const auto& cb) { return cb.first == id; });
    if (runner != std::this_thread::get_id()) cv.wait(lock, [&] { return running != id; });
  }

  bool isCancelled() {
    std::lock_guard lock(mu);
    return cancelled;
  }
};

}  // namespace detail

Context Context::background() { return Context(nullptr, std::nullopt, nullptr); }

std::pair<Context, CancelFunc> Context::withDeadline(SteadyTime deadline) const {
  auto state = std::make_shared<detail::CancelState>();
  if (cancel_) {
    bool parentDone = false;
    {
      std::lock_guard lock(cancel_->mu);
      if (cancel_->cancelled) {
        parentDone = true;
      } else {
        // Drop links to children that are gone, so a long-lived parent does
        // not accumulate them.
        std::erase_if(cancel_->children, [](const auto& w) { return w.expired(); });
        cancel_->children.push_back(state);
      }
    }
    if (parentDone) state->cancel();
  }
  std::optional<SteadyTime> d = deadline;
  if (deadline_ && *deadline_ < deadline) d = deadline_;
  Context child(state, d, values_);
  return {child, [state] { state->cancel(); }};
}

std::pair<Context, CancelFunc> Context::withCancel() const {
  auto [child, cancel] = withDeadline(SteadyTime::max());
  child.deadline_ = deadline_;
  return {child, cancel};
}

std::pair<Context, CancelFunc> Context::withTimeout(Duration d) const {
  return withDeadline(std::chrono::steady_clock::now() + d);
}

Context Context::withValue(const ContextKey& key, std::any value) const {
  auto node = std::make_shared<const detail::ValueNode>(
      detail::ValueNode{&key, std::move(value), values_});
  return Context(cancel_, deadline_, std::move(node));
}

const std::any* Context::value(const ContextKey& key) const {
  for (const detail::ValueNode* n = values_.get(); n; n = n->parent.get()) {
    if (n->key == &key) return &n->value;
  }
  return nullptr;
}

Error Context::err() const {
  if (cancel_ && cancel_->isCancelled()) return errCanceled();
  if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) return errDeadlineExceeded();
  return {};
}

std::optional<Duration> Context::remaining() const {
  if (!deadline_) return std::nullopt;
  auto left = *deadline_ - std::chrono::steady_clock::now();
  if (left < Duration::zero()) return Duration::zero();
  return std::chrono::duration_cast<Duration>(left);
}

Error Context::sleepFor(Duration d) const {
  auto until = std::chrono::steady_clock::now() + d;
  if (deadline_ && *deadline_ < until) until = *deadline_;
  if (!cancel_) {
    std::this_thread::sleep_until(until);
    return err();
  }
  {
    std::unique_lock lock(cancel_->mu);
    cancel_->cv.wait_until(lock, until, [this] { return cancel_->cancelled; });
  }
  return err();
}

Context::Registration Context::onCancel(std::function<void()> fn) const {
  if (!cancel_) return {};
  std::uint64_t id = 0;
  {
    std::lock_guard lock(cancel_->mu);
    if (!cancel_->cancelled) {
      id = cancel_->nextId++;
      cancel_->callbacks.emplace_back(id, std::move(fn));
    }
  }
  if (id == 0) {
    fn();
    return {};
  }
  return Registration(cancel_, id);
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void Context::Registration::reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) s->forget(id_);
  id_ = 0;
  state_.reset();
}

}  // namespace velloran::core
