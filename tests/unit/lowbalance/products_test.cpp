/*
 * Checks the mapping between tools and products in both directions: a tool name to its product's
 * name, and a numeric product id to its tools.
 */
#include "lowbalance/products.hpp"

#include <gtest/gtest.h>

namespace velloran::lowbalance {
namespace {

TEST(Products, ToolsAndNames) {
  EXPECT_EQ(ProductNameForTool("whois"), "Registry Lookup API");
  EXPECT_EQ(ProductNameForTool("bulk_vpn_proxy_detection"), "Anonymizer Detection API");
  EXPECT_EQ(ProductNameForTool("website_screenshot"), "Page Capture API");
  for (const char* none : {"tool_search", "account_balance", "bulk_job_status", "bulk_job_results", "nope"}) {
    EXPECT_FALSE(ProductNameForTool(none)) << none;
  }
  EXPECT_EQ(ToolsForProduct(14).size(), 15u);
  // Vector equality makes order count as well.
  EXPECT_EQ(ToolsForProduct(75), (std::vector<std::string>{"bulk_email_verification", "disposable_email_check",
                                                           "email_verification"}));
  // An id without tools gives an empty list, not a failure.
  EXPECT_TRUE(ToolsForProduct(2).empty());
}

}  // namespace
}  // namespace velloran::lowbalance
