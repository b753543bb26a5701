/*
 * Carries two strings through a core::Context and hashes a key into a cache scope. A value is
 * found by the address of its static ContextKey, not by the key's text, so a setter and its getter
 * must share one key function.
 */
#include "callctx/values.hpp"

#include <any>

#include "core/crypto.hpp"

namespace velloran::callctx {

namespace {

const core::ContextKey& tokenKey() {
  static const core::ContextKey k{"whois_api_token"};
  return k;
}

const core::ContextKey& clientFamilyKey() {
  static const core::ContextKey k{"client_family"};
  return k;
}

std::string textValue(const core::Context& ctx, const core::ContextKey& key) {
  if (const std::any* v = ctx.value(key)) {
    // The pointer form of any_cast yields null unless the stored type is exactly std::string, so a
    // mismatch reads as absent.
    if (const auto* s = std::any_cast<std::string>(v)) return *s;
  }
  return {};
}

}  // namespace

core::Context WithToken(const core::Context& ctx, std::string key) {
  return ctx.withValue(tokenKey(), std::move(key));
}

std::string TokenFromContext(const core::Context& ctx) { return textValue(ctx, tokenKey()); }

core::Context WithClientFamily(const core::Context& ctx, std::string family) {
  return ctx.withValue(clientFamilyKey(), std::move(family));
}

std::string ClientFamilyFromContext(const core::Context& ctx) {
  return textValue(ctx, clientFamilyKey());
}

std::string TokenCacheScope(std::string_view key) { return core::sha256Hex(key); }

}  // namespace velloran::callctx
