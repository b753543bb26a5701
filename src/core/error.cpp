#include "core/error.hpp"

#include "core/no_destructor.hpp"

namespace velloran::core {

namespace {
const std::string& emptyText() {
  static const NoDestructor<std::string> kEmpty;
  return *kEmpty;
}
const std::vector<Error>& noCauses() {
  static const NoDestructor<std::vector<Error>> kNone;
  return *kNone;
}
}  // namespace

Error Error::New(std::string text) {
  auto node = std::make_shared<detail::Node>();
  node->text = std::move(text);
  return Error(std::move(node));
}

Error Error::Join(std::string text, std::vector<Error> causes) {
  auto node = std::make_shared<detail::Node>();
  node->text = std::move(text);
  for (Error& c : causes) {
    if (c) node->causes.push_back(std::move(c));
  }
  return Error(std::move(node));
}

const std::string& Error::text() const noexcept { return node_ ? node_->text : emptyText(); }

const std::vector<Error>& Error::causes() const noexcept {
  return node_ ? node_->causes : noCauses();
}

Error Wrap(std::string_view message, Error cause) {
  if (!cause) return {};
  std::string text;
  text.reserve(message.size() + 2 + cause.text().size());
  text.append(message).append(": ").append(cause.text());
  return WrapText(std::move(text), std::move(cause));
}

Error WrapText(std::string text, Error cause) {
  std::vector<Error> causes;
  if (cause) causes.push_back(std::move(cause));
  return Error::Join(std::move(text), std::move(causes));
}

bool is(const Error& err, const Error& target) {
  if (!err || !target) return err == target;
  if (err == target) return true;
  if (err.node_->payload && err.node_->payload->is(target)) return true;
  for (const Error& c : err.node_->causes) {
    if (is(c, target)) return true;
  }
  return false;
}

}  // namespace velloran::core
