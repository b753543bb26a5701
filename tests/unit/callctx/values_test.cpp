/*
 * Checks that a token and a client family set on one context both read back, that a missing token
 * reads as empty, and that the cache scope is the token's SHA-256 in hex.
 */
#include "callctx/values.hpp"

#include <gtest/gtest.h>

namespace velloran::callctx {
namespace {

TEST(CallContext, ContextValuesAndScope) {
  const auto ctx = WithClientFamily(WithToken(core::Context::background(), "k1"), "cursor");
  EXPECT_EQ(TokenFromContext(ctx), "k1");
  EXPECT_EQ(ClientFamilyFromContext(ctx), "cursor");
  EXPECT_EQ(TokenFromContext(core::Context::background()), "");
  EXPECT_EQ(TokenCacheScope("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace velloran::callctx
