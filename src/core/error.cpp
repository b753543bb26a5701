/*
 * Builds the immutable nodes behind Error and searches them. Wrap composes its text and goes
 * through WrapText to Join, so a wrapper's category is settled in one place. is() then walks the
 * finished chain through payloads and causes.
 */
#include "core/error.hpp"

#include <limits>

#include "core/no_destructor.hpp"

namespace velloran::core {

namespace {
// The accessors return references, so an Error without a node needs a long-lived empty object to
// refer to.
const std::string& emptyText() {
  static const NoDestructor<std::string> kEmpty;
  return *kEmpty;
}
const std::vector<Error>& noCauses() {
  static const NoDestructor<std::vector<Error>> kNone;
  return *kNone;
}

// rank(): how telling a category is among several causes, lower is more:
// the order of the enum, Unclassified last, and the two rate limits equal
// (the first one counts).
int rank(Category c) noexcept {
  if (c == Category::Unclassified) return std::numeric_limits<int>::max();
  if (c == Category::QuotaExhausted) c = Category::RateLimited;
  return static_cast<int>(c);
}
}  // namespace

Category detail::mostTelling(const std::vector<Error>& causes) noexcept {
  Category best = Category::Unclassified;
  for (const Error& c : causes) {
    // Strictly less, so the first of equals stays: QuotaExhausted before RateLimited yields
    // QuotaExhausted, while Timeout before BadArguments yields BadArguments.
    if (rank(c.category()) < rank(best)) best = c.category();
  }
  return best;
}

Error Error::New(std::string text, Category category) {
  auto node = std::make_shared<detail::Node>();
  node->text = std::move(text);
  node->category = category;
  return Error(std::move(node));
}

Error Error::Join(std::string text, std::vector<Error> causes, Category category) {
  auto node = std::make_shared<detail::Node>();
  node->text = std::move(text);
  for (Error& c : causes) {
    // Empty errors are dropped, so the stored causes are all real ones.
    if (c) node->causes.push_back(std::move(c));
  }
  // Reads node->causes, since the elements of `causes` have been moved from by now.
  node->category = category != Category::Unclassified ? category : detail::mostTelling(node->causes);
  return Error(std::move(node));
}

const std::string& Error::text() const noexcept { return node_ ? node_->text : emptyText(); }

const std::vector<Error>& Error::causes() const noexcept {
  return node_ ? node_->causes : noCauses();
}

Category Error::category() const noexcept { return node_ ? node_->category : Category::Unclassified; }

Error Wrap(std::string_view message, Error cause, Category category) {
  // Lets a caller wrap a result unconditionally: success stays success. WrapText differs, making
  // an error even without a cause.
  if (!cause) return {};
  std::string text;
  text.reserve(message.size() + 2 + cause.text().size());
  text.append(message).append(": ").append(cause.text());
  return WrapText(std::move(text), std::move(cause), category);
}

Error WrapText(std::string text, Error cause, Category category) {
  std::vector<Error> causes;
  if (cause) causes.push_back(std::move(cause));
  return Error::Join(std::move(text), std::move(causes), category);
}

bool is(const Error& err, const Error& target) {
  // No error matches only no error.
  if (!err || !target) return err == target;
  if (err == target) return true;
  // Depth first: this node's payload may claim the target before its causes are tried.
  if (err.node_->payload && err.node_->payload->is(target)) return true;
  for (const Error& c : err.node_->causes) {
    if (is(c, target)) return true;
  }
  return false;
}

}  // namespace velloran::core
