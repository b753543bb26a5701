// File: tools/lookup/single_lookup_impl.hpp
//
// The body of SingleLookupTool<Spec>, included only by the .cpp files that
// define a Spec and instantiate the tool. A Spec holds:
//
//   struct DomainInfoSpec {
//     using Args = DomainInfoArgs;                      // the bound arguments
//     static constexpr auto kArgs = utils::argTable(utils::arg("domain_name", &Args::domainName));
//     static constexpr LookupSchema kSchema{...};       // the definition
//     static constexpr auto kOperation = &upstream::WhoisClient::GetDomainInfo;
//     static constexpr std::string_view kFailure = "failed to get domain info";
//     static core::Error check(Args& a);                // a refusal; may normalise `a`
//     static upstream::GetDomainInfoParams toParams(const Args& a);
//     // optional: the answer to give instead of the upstream object
//     static boost::json::value shape(boost::json::object&& answer, const Args& a);
//   };
//   template class SingleLookupTool<DomainInfoSpec>;
//
// Handle reads top to bottom: bind ("failed to parse tool input: ..."),
// check ("validation failed: ..."), one upstream call (an error result
// "<kFailure>: ..." on failure), then the success envelope ("failed to
// format response: ..." when it cannot be written).
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "response/response.hpp"
#include "tools/lookup/single_lookup.hpp"
#include "upstream/whois_client.hpp"
#include "utils/args.hpp"
#include "utils/errors.hpp"
#include "utils/token.hpp"
#include "utils/validation.hpp"

namespace velloran::tools {

// requireNonEmpty(): the "required" error of a required text argument that
// is missing or empty.
inline core::Error requireNonEmpty(std::string_view field, const std::string& value) {
  return value.empty() ? utils::NewRequiredError(field) : core::Error();
}

template <class Spec>
SingleLookupTool<Spec>::SingleLookupTool(upstream::WhoisClient& client)
    : client_(client), definition_(lookupToolDefinition(Spec::kSchema)) {}

template <class Spec>
core::Result<mcp::CallToolResult> SingleLookupTool<Spec>::Handle(const core::Context& ctx,
                                                                const mcp::CallToolRequest& req) {
  auto args = utils::bindArgs<typename Spec::Args>(req.arguments, Spec::kArgs);
  if (!args) return core::Wrap("failed to parse tool input", utils::ParseJSONUnmarshalError(args.error()));
  if (core::Error err = Spec::check(*args)) return core::Wrap("validation failed", std::move(err));

  auto answer = (client_.*Spec::kOperation)(ctx, utils::TokenFromContext(ctx), Spec::toParams(*args));
  if (!answer) return response::Error(core::Wrap(Spec::kFailure, answer.error()));

  core::Result<mcp::CallToolResult> shaped = [&] {
    if constexpr (requires { Spec::shape(std::move(*answer), *args); }) {
      return response::JSON(client_.GetBranding(), Spec::shape(std::move(*answer), *args));
    } else {
      return response::JSON(client_.GetBranding(), boost::json::value(std::move(*answer)));
    }
  }();
  if (!shaped) return core::Wrap("failed to format response", shaped.error());
  return shaped;
}

}  // namespace velloran::tools
