/*
 * Replaces and looks up response headers by name, ignoring ASCII case, with a linear scan.
 */
#include "core/handler_message.hpp"

#include "core/strings.hpp"

namespace velloran::core {

void HandlerResponse::set(std::string_view name, std::string value) {
  // Drops every repeat of the name, so the new entry always lands last.
  std::erase_if(headers, [name](const auto& h) { return equalsIgnoreCaseAscii(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::string HandlerResponse::get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCaseAscii(k, name)) return v;
  }
  return "";
}

}  // namespace velloran::core
