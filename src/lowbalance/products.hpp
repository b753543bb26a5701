// File: lowbalance/products.hpp
//
// The upstream's credit pools ("products") and which tool spends which.
//
//   lowbalance::ProductNameForTool("whois");  // {"Registry Lookup API", true}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velloran::lowbalance {

// ProductIDForTool(): the product a tool (definition name) spends, if any.
std::optional<int> ProductIDForTool(std::string_view tool);

// ProductName(): the display name of a product ID, if known.
std::optional<std::string_view> ProductName(std::int64_t productID);

// ProductNameForTool(): the display name of the tool's product, if it has one.
std::optional<std::string_view> ProductNameForTool(std::string_view tool);

// ToolsForProduct(): the tools that spend the product, sorted.
std::vector<std::string> ToolsForProduct(std::int64_t productID);

}  // namespace velloran::lowbalance
