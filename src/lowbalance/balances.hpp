// File: lowbalance/balances.hpp
//
// Balances(): the credits per product that the upstream's account-balance
// answer lists, and the names it gives the products.
//
//   auto answer = client.GetAccountBalance(ctx, key);        // {"data":[{"product_id":1,"credits":4980,
//   const lowbalance::ProductBalances b = Balances(*answer);  //   "product":{"id":1,"name":"..."}}, ...]}
//   b.credits.at(1);  // 4980
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <map>
#include <string>

namespace velloran::lowbalance {

// Credits at or above this mean the product has no credit limit.
inline constexpr std::int64_t kUnlimitedCredits = 1000000000;

struct ProductBalances {
  std::map<std::int64_t, std::int64_t> credits;  // product ID -> credits, ascending IDs
  std::map<std::int64_t, std::string> names;     // product ID -> the upstream's name, when it gave one
};

// Balances(): reads the "data" list; an element counts when it is an object
// whose "product_id" and "credits" are numbers (truncated to integers, held
// within the 64-bit range); its "product"."name" is kept when it is text.
// Anything else is skipped.
ProductBalances Balances(const boost::json::object& response);

}  // namespace velloran::lowbalance
