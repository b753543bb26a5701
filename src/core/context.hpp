// File: core/context.hpp
//
// Context carries what a request carries through the server: an optional
// deadline, cancellation that flows from parent to children, and request
// values (the caller's API key, the client family). Every operation that may
// wait takes a `const Context&` first.
//
//   auto [ctx, cancel] = core::Context::background().withTimeout(10s);
//   if (auto err = ctx.sleepFor(20ms)) return err;  // wakes early when cancelled
//
// A Context is a cheap value (two shared pointers); copies share the same
// cancellation state. All operations are safe from any thread.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/error.hpp"

namespace velloran::core {

using Duration = std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

// The two ways a context ends.
const Error& errCanceled();          // "context canceled"; Canceled
const Error& errDeadlineExceeded();  // "context deadline exceeded"; Timeout

// ContextKey: a request-value key. Keys compare by address, so two packages
// can never collide; declare them as function-local statics.
struct ContextKey {
  const char* name;
};

namespace detail {
struct CancelState;
struct ValueNode;
}  // namespace detail

class Context;
using CancelFunc = std::function<void()>;

class Context {
 public:
  // Context::background(): never cancelled, no deadline, no values.
  static Context background();

  // Context::withCancel(): a child that ends when `cancel` is called or when
  // this context ends.
  std::pair<Context, CancelFunc> withCancel() const;

  // Context::withTimeout() / withDeadline(): as withCancel, and also ends at
  // the deadline (the earlier of its own and the parent's).
  std::pair<Context, CancelFunc> withTimeout(Duration d) const;
  std::pair<Context, CancelFunc> withDeadline(SteadyTime deadline) const;

  // Context::withValue(): a child that also carries `value` under `key`.
  Context withValue(const ContextKey& key, std::any value) const;

  // Context::value(): the value stored under `key` by this context or an
  // ancestor, or nullptr.
  const std::any* value(const ContextKey& key) const;

  // Context::done(): true once the context is cancelled or past its deadline.
  bool done() const { return static_cast<bool>(err()); }

  // Context::err(): none while running, else errCanceled() or errDeadlineExceeded().
  Error err() const;

  std::optional<SteadyTime> deadline() const { return deadline_; }

  // Context::remaining(): time left until the deadline, if there is one
  // (zero when it has passed).
  std::optional<Duration> remaining() const;

  // Context::sleepFor(): waits `d`, or less when the context ends first; then
  // returns err() (none when the whole wait elapsed).
  Error sleepFor(Duration d) const;

  // Context::onCancel(): runs `fn` once when the context is cancelled (at once
  // when it already is). Deadlines do not trigger it; waiters use deadline()
  // for that. The returned handle removes the callback when destroyed.
  class Registration;
  [[nodiscard]] Registration onCancel(std::function<void()> fn) const;

 private:
  Context(std::shared_ptr<detail::CancelState> cancel, std::optional<SteadyTime> deadline,
          std::shared_ptr<const detail::ValueNode> values)
      : cancel_(std::move(cancel)), deadline_(deadline), values_(std::move(values)) {}

  std::shared_ptr<detail::CancelState> cancel_;  // null for background
  std::optional<SteadyTime> deadline_;
  std::shared_ptr<const detail::ValueNode> values_;
};

class Context::Registration {
 public:
  Registration() = default;
  Registration(Registration&& other) noexcept { *this = std::move(other); }
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { reset(); }
  void reset();

 private:
  friend class Context;
  Registration(std::weak_ptr<detail::CancelState> s, std::uint64_t id) : state_(std::move(s)), id_(id) {}
  std::weak_ptr<detail::CancelState> state_;
  std::uint64_t id_ = 0;
};

}  // namespace velloran::core
