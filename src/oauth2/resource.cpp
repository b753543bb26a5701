/*
 * Brings resource addresses to one comparable spelling and reads the single one a request may
 * carry. requestedResource counts the parameters first, then hands the value to canonicalResource,
 * whose error it passes on unchanged.
 */
#include "oauth2/resource.hpp"

#include <algorithm>

#include "core/strings.hpp"
#include "core/url.hpp"

namespace velloran::oauth2 {

core::Result<std::string> canonicalResource(std::string_view text) {
  text = core::trimSpace(text);
  if (text.size() > kMaxResourceBytes) return core::Error::New("resource is too long");
  auto u = core::parseURL(text);
  if (!u || u->scheme.empty() || !u->hasAuthority || u->host.empty()) {
    return core::Error::New("resource must be an absolute URL");
  }
  if (u->hasFragment) return core::Error::New("resource must not contain a fragment");
  // Only the scheme's own default goes: https with port 80 keeps its port.
  if ((u->scheme == "https" && u->port == 443) || (u->scheme == "http" && u->port == 80)) {
    u->port.reset();
    u->portText.clear();
  }
  while (u->path.ends_with('/')) u->path.pop_back();
  // A path of "/mcp//" has become "/mcp" by now, and "/" has become empty.
  return u->str();
}

core::Result<std::optional<std::string>> requestedResource(const Values& values) {
  // Counting comes first because firstValue would hide a duplicate. An empty `resource=` still
  // counts as one and is refused as no absolute URL.
  const auto count = std::count_if(values.begin(), values.end(), [](const auto& kv) { return kv.first == "resource"; });
  if (count == 0) return std::optional<std::string>();
  if (count > 1) return core::Error::New("only one resource may be requested");
  auto canonical = canonicalResource(firstValue(values, "resource"));
  if (!canonical) return canonical.error();
  return std::optional<std::string>(std::move(*canonical));
}

}  // namespace velloran::oauth2
