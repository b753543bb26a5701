/*
 * Checks the arguments that paged tools have in common and does their page arithmetic.
 * checkPageArguments() chains the alias, domain and size checks and yields the page size, while
 * continuation() turns an optional token text into a parsed token. The number helpers clamp at the
 * 64-bit limits where plain arithmetic or a cast would overflow.
 */
#include "tools/research/paging.hpp"

#include <boost/json/object.hpp>
#include <cmath>
#include <limits>
#include <string>

#include "args/errors.hpp"
#include "args/validation.hpp"
#include "core/text_format.hpp"

namespace velloran::tools::research {

core::Error rejectPageAliases(const boost::json::value& arguments, std::span<const std::string_view> aliases) {
  const auto* args = arguments.if_object();
  // Arguments that are not an object hold no names, so there is nothing to refuse here.
  if (!args) return {};
  for (std::string_view name : aliases) {
    if (args->contains(name)) {
      return args::refusal("invalid parameter " + core::quote(name) + ": use \"next_page_token\" instead");
    }
  }
  return {};
}

namespace {

core::Result<std::int64_t> pageLimit(std::optional<std::int64_t> limit, std::int64_t max) {
  if (!limit) return max;
  // An out-of-range size is refused, not clamped: with a max of 100, both 0 and 101 are errors.
  if (*limit < 1 || *limit > max) {
    return args::refusal("limit must be between 1 and " + std::to_string(max));
  }
  return *limit;
}

}  // namespace

core::Result<std::int64_t> checkPageArguments(const boost::json::value& arguments,
                                              std::span<const std::string_view> aliases,
                                              std::string_view domainName, std::optional<std::int64_t> limit,
                                              std::int64_t max) {
  if (auto err = rejectPageAliases(arguments, aliases)) return err;
  if (domainName.empty()) return core::Wrap("validation failed", args::NewRequiredError("domain_name"));
  return pageLimit(limit, max);
}

core::Result<std::optional<pagination::Token>> continuation(const std::optional<std::string>& text,
                                                            std::string_view scope) {
  // No token is a success holding an empty optional, which callers must tell apart from an error.
  if (!text) return std::optional<pagination::Token>();
  auto token = pagination::ParseToken(*text, scope);
  // A refused token is the caller's argument, whatever refused it.
  if (!token) return core::Wrap("invalid next_page_token", token.error(), core::Category::BadArguments);
  return std::optional<pagination::Token>(std::move(*token));
}

std::optional<std::int64_t> truncatedInteger(const boost::json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (v->is_uint64()) return v->get_uint64() > static_cast<std::uint64_t>(kMax) ? kMax : v->get_int64();
  if (!v->is_double()) return std::nullopt;
  const double d = std::trunc(v->get_double());
  // Must precede the comparisons: NaN fails both of them and would reach the cast, which is
  // undefined for it.
  if (std::isnan(d)) return 0;
  // The bound is 2^63, one above kMax, which a double cannot hold exactly. Hence >=, as 2^63
  // itself does not fit.
  if (d >= 9.2233720368547758e18) return kMax;
  if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

std::int64_t pageEnd(std::int64_t offset, std::int64_t limit, std::int64_t total) {
  if (offset >= total) return total;
  // Compares by subtraction because offset + limit could overflow. For offset 50, limit 25 and
  // total 60, 25 >= 10 gives 60; with total 100 the result is 75.
  return limit >= total - offset ? total : offset + limit;
}

std::int64_t nextNumber(std::int64_t n) { return n == std::numeric_limits<std::int64_t>::max() ? n : n + 1; }

}  // namespace velloran::tools::research
