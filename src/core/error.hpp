// File: core/error.hpp
//
// Errors are values. An `Error` is one shared pointer to an immutable node that
// holds a text, an optional typed payload and the causes it wraps, so copying
// one is cheap and a chain can be inspected without parsing its text:
//
//   const core::Error& errNotFound() { static const auto e = core::Error::New("not found"); return e; }
//   core::Error err = core::Wrap("load profile", errNotFound());
//   err.text();                   // "load profile: not found"
//   core::is(err, errNotFound()); // true
//
// Sentinels are made with `Error::New` and compare by identity. Typed errors
// carry a payload (`Error::Of`) that `as<T>` finds anywhere in the chain; a
// payload may define `bool is(const Error& target) const` to declare itself
// equal to a sentinel or to another error of its kind.
#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

namespace velloran::core {

class Error;

namespace detail {

struct PayloadBase {
  virtual ~PayloadBase() = default;
  virtual const std::type_info& type() const noexcept = 0;
  virtual const void* get() const noexcept = 0;
  virtual bool is(const Error& target) const = 0;
};

struct Node {
  std::string text;
  std::unique_ptr<const PayloadBase> payload;
  std::vector<Error> causes;
};

template <class P>
concept HasIs = requires(const P& p, const Error& e) {
  { p.is(e) } -> std::convertible_to<bool>;
};

template <class P>
concept HasText = requires(const P& p) {
  { p.text() } -> std::convertible_to<std::string>;
};

template <class P>
concept HasCauses = requires(const P& p) {
  { p.causes() } -> std::convertible_to<std::vector<Error>>;
};

template <class P>
struct Payload final : PayloadBase {
  explicit Payload(P v) : value(std::move(v)) {}
  const std::type_info& type() const noexcept override { return typeid(P); }
  const void* get() const noexcept override { return &value; }
  bool is(const Error& target) const override {
    if constexpr (HasIs<P>) {
      return value.is(target);
    } else {
      (void)target;
      return false;
    }
  }
  P value;
};

}  // namespace detail

// Error: no error when default-constructed (`if (err)` is false).
class [[nodiscard]] Error {
 public:
  Error() = default;

  // Error::New(): a sentinel; equal only to itself and its copies.
  static Error New(std::string text);

  // Error::Of(): a typed error whose text is `payload.text()`. When the payload
  // offers `causes()`, those errors are wrapped (is/as walk into them).
  template <class P>
    requires detail::HasText<P>
  static Error Of(P payload) {
    auto node = std::make_shared<detail::Node>();
    node->text = payload.text();
    if constexpr (detail::HasCauses<P>) node->causes = payload.causes();
    node->payload = std::make_unique<detail::Payload<P>>(std::move(payload));
    return Error(std::move(node));
  }

  // Error::Join(): an error with its own text that wraps several causes, for
  // failures that have more than one reason at once.
  static Error Join(std::string text, std::vector<Error> causes);

  explicit operator bool() const noexcept { return node_ != nullptr; }

  // The whole text, wrapped causes included. Empty for no error.
  const std::string& text() const noexcept;

  // The errors this one wraps, in order.
  const std::vector<Error>& causes() const noexcept;

  // The payload of this node only (not of its causes), or nullptr.
  template <class T>
  const T* payload() const noexcept {
    if (!node_ || !node_->payload || node_->payload->type() != typeid(T)) return nullptr;
    return static_cast<const T*>(node_->payload->get());
  }

  friend bool operator==(const Error&, const Error&) = default;  // node identity

 private:
  friend Error Wrap(std::string_view message, Error cause);
  friend bool is(const Error& err, const Error& target);
  explicit Error(std::shared_ptr<const detail::Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const detail::Node> node_;
};

// Wrap(): no error when `cause` is none; otherwise an error whose text is
// message + ": " + cause.text() and which still wraps `cause`.
Error Wrap(std::string_view message, Error cause);

// WrapText(): like Wrap, but the text is given whole (for formats where the
// cause's text is not simply appended). `cause` stays reachable.
Error WrapText(std::string text, Error cause);

// is(): true when `target` is `err` or anything `err` wraps, or when a payload
// in the chain declares itself equal to `target`.
bool is(const Error& err, const Error& target);

// as<T>(): the first payload of type T in the chain (depth first), or nullptr.
template <class T>
const T* as(const Error& err) {
  if (!err) return nullptr;
  if (const T* p = err.template payload<T>()) return p;
  for (const Error& c : err.causes()) {
    if (const T* p = as<T>(c)) return p;
  }
  return nullptr;
}

// Result<T>: a value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : v_(std::move(err)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error; no error when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace velloran::core
