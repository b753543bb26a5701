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
//
// Every error also carries a Category, the kind of failure it is, stated
// where it is made (as absl::Status carries a StatusCode), so no reader has to
// work it out from the chain. A payload may define `Category category() const`,
// computed from its fields; a wrapper keeps its cause's unless it states one:
//
//   core::Error::New("limit must be between 1 and 1000", core::Category::BadArguments);
//   core::Wrap("failed to get whois details", err).category();  // err's category
//   core::Wrap("invalid next_page_token", err, core::Category::BadArguments);
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

namespace velloran::core {

class Error;

// Category: the kind of failure an error is. The maker of an error states
// it; an error whose maker states none takes the category of what it wraps,
// of several causes the most telling one. Below, after Unclassified, the
// earlier a category is listed the more telling it is (the two rate limits
// are equally so, and then the first cause counts). What each is called in
// a failed call's answer is the table of response::CauseOf.
enum class Category : std::uint8_t {
  Unclassified,    // none stated and none wrapped: the least telling of all
  BadArguments,    // the call's arguments were refused
  RateLimited,     // too many requests for now; waiting helps
  QuotaExhausted,  // the period's quota is spent; waiting does not help
  Refused,         // the service refused the caller: key, credits or allowlist
  InvalidParams,   // the service could not process the parameters
  MissingToken,    // there is no key to call the service with
  HTTPError,       // the service answered a failing status below 500
  ServerError,     // the service answered a 5xx status
  Canceled,        // the caller gave up
  Timeout,         // a deadline passed
  Transport,       // the exchange with the service failed
  BadResponse,     // the service's answer could not be read
  Internal,        // a fault of this server
};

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
  Category category = Category::Unclassified;
};

// mostTelling(): the most telling category among `causes`' (Unclassified
// for none); of equally telling ones, the first.
Category mostTelling(const std::vector<Error>& causes) noexcept;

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
concept HasCategory = requires(const P& p) {
  { p.category() } -> std::convertible_to<Category>;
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

  // Error::New(): a sentinel of `category`; equal only to itself and its
  // copies.
  static Error New(std::string text, Category category = Category::Unclassified);

  // Error::Of(): a typed error whose text is `payload.text()`. When the payload
  // offers `causes()`, those errors are wrapped (is/as walk into them). Its
  // category is `payload.category()`, read once here, when the payload
  // defines one and it is not Unclassified; otherwise its causes'.
  template <class P>
    requires detail::HasText<P>
  static Error Of(P payload) {
    auto node = std::make_shared<detail::Node>();
    node->text = payload.text();
    if constexpr (detail::HasCauses<P>) node->causes = payload.causes();
    if constexpr (detail::HasCategory<P>) node->category = payload.category();
    if (node->category == Category::Unclassified) node->category = detail::mostTelling(node->causes);
    node->payload = std::make_unique<detail::Payload<P>>(std::move(payload));
    return Error(std::move(node));
  }

  // Error::Join(): an error with its own text that wraps several causes, for
  // failures that have more than one reason at once. Its category is
  // `category`, or else the most telling of its causes'.
  static Error Join(std::string text, std::vector<Error> causes, Category category = Category::Unclassified);

  explicit operator bool() const noexcept { return node_ != nullptr; }

  // The whole text, wrapped causes included. Empty for no error.
  const std::string& text() const noexcept;

  // The errors this one wraps, in order.
  const std::vector<Error>& causes() const noexcept;

  // The kind of failure; Unclassified for no error.
  Category category() const noexcept;

  // The payload of this node only (not of its causes), or nullptr.
  template <class T>
  const T* payload() const noexcept {
    if (!node_ || !node_->payload || node_->payload->type() != typeid(T)) return nullptr;
    return static_cast<const T*>(node_->payload->get());
  }

  friend bool operator==(const Error&, const Error&) = default;  // node identity

 private:
  friend bool is(const Error& err, const Error& target);
  explicit Error(std::shared_ptr<const detail::Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const detail::Node> node_;
};

// Wrap(): no error when `cause` is none; otherwise an error whose text is
// message + ": " + cause.text() and which still wraps `cause`. It keeps the
// cause's category unless it states its own.
Error Wrap(std::string_view message, Error cause, Category category = Category::Unclassified);

// WrapText(): like Wrap, but the text is given whole (for formats where the
// cause's text is not simply appended). `cause` stays reachable.
Error WrapText(std::string text, Error cause, Category category = Category::Unclassified);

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
