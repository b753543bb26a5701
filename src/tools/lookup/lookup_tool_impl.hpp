// File: tools/lookup/lookup_tool_impl.hpp
//
// The body of LookupTool<Spec>, included only by the .cpp files that define
// a Spec and instantiate the tool:
//
//   struct DnsLookupSpec {
//     using Args = DnsLookupArgs;                  // the bound arguments
//     static constexpr auto kArgs = args::argTable(   // the binding and the schema, one row each
//         args::arg("domain_name", &Args::domainName, args::String{.description = "...", .required = true}), ...);
//     static constexpr ToolText kText{..., .params = args::schemaOf<kArgs>};  // the definition
//     static constexpr auto kOperation = &upstream::WhoisClient::GetDNSLookup;
//     // optional: the same call answering the received bytes (AnswerBody),
//     // written to the result without a decoded form; for tools without shape()
//     static constexpr auto kOperationBody = &upstream::WhoisClient::GetWhoisDetailsBody;
//     static constexpr std::string_view kFailure = "failed to get DNS lookup";
//     static core::Error check(Args& a);           // a refusal (BadArguments); may normalise `a`
//     // or instead: the refusal as the client reads it, from the bound and raw arguments
//     static core::Error validate(Args& a, const boost::json::value& raw);
//     static upstream::GetDNSLookupParams toParams(const Args& a);
//     // optional: the result instead of the upstream object
//     static boost::json::value shape(boost::json::object&& answer, const Args& a);
//   };
//   template class LookupTool<DnsLookupSpec>;
//
// Handle reads top to bottom: bind ("failed to parse tool input: ..."),
// check ("validation failed: ..."), one upstream call (an error result
// "<kFailure>: ..." on failure), then the success envelope ("failed to
// format response: ..." when it cannot be written).
#pragma once

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "args/bind.hpp"
#include "args/errors.hpp"
#include "args/validation.hpp"
#include "callctx/values.hpp"
#include "response/response.hpp"
#include "tools/lookup/lookup_tool.hpp"
#include "upstream/whois_client.hpp"

namespace velloran::tools {

// The first block of a lookup's answer arena; larger answers add blocks.
inline constexpr std::size_t kAnswerArenaFirstBlock = 16 * 1024;

// flag(): a present boolean option as the upstream's 1 or 0; absent stays absent.
inline upstream::OptInt flag(std::optional<bool> b) {
  if (!b) return std::nullopt;
  return *b ? 1 : 0;
}

// requireText(): the "required" error for an empty required text argument.
inline core::Error requireText(std::string_view field, const std::string& value) {
  if (value.empty()) return args::NewRequiredError(field);
  return {};
}

// specCheck(): a Spec that words its refusals itself (some without the
// prefix, some reading the raw arguments) has `validate`; every other
// refusal reads "validation failed: ...".
template <class Spec>
core::Error specCheck(typename Spec::Args& args, const boost::json::value& raw) {
  if constexpr (requires { Spec::validate(args, raw); }) {
    return Spec::validate(args, raw);
  } else {
    if (core::Error err = Spec::check(args)) return core::Wrap("validation failed", std::move(err));
    return {};
  }
}

// parseArguments(): a call's arguments bound by the Spec's table and
// checked, or the handler error: "failed to parse tool input: ..." or
// "validation failed: ...". Tools whose arguments are also read outside
// Handle (the spend cap) build their own request parser on it.
template <class Spec>
core::Result<typename Spec::Args> parseArguments(const boost::json::value& arguments) {
  auto args = args::bindArgs<typename Spec::Args>(arguments, Spec::kArgs);
  if (!args) return core::Wrap("failed to parse tool input", args::ParseJSONUnmarshalError(args.error()));
  if (core::Error err = specCheck<Spec>(*args, arguments)) return err;
  return args;
}

template <class Spec>
LookupTool<Spec>::LookupTool(upstream::WhoisClient& client)
    : client_(client), definition_(lookupDefinition(Spec::kText)) {}

template <class Spec>
core::Result<mcp::CallToolResult> LookupTool<Spec>::Handle(const core::Context& ctx,
                                                          const mcp::CallToolRequest& req) {
  auto args = parseArguments<Spec>(req.arguments);
  if (!args) return args.error();

  // An answer written out as it is needs no decoded form: it goes from the
  // received bytes to the result's text.
  if constexpr (requires { Spec::kOperationBody; }) {
    auto body = (client_.*Spec::kOperationBody)(ctx, callctx::TokenFromContext(ctx), Spec::toParams(*args));
    if (!body) return response::Error(core::Wrap(Spec::kFailure, body.error()));
    core::Error unread;
    auto written = response::JSONWritten(client_.GetBranding(),
                                         [&](core::JsonWriter& w) { unread = upstream::writeAnswer(w, *body); });
    if (unread) return response::Error(core::Wrap(Spec::kFailure, std::move(unread)));
    if (!written) return core::Wrap("failed to format response", written.error());
    return written;
  }

  // The answer, and what the Spec shapes from it, are written out and
  // dropped within this call: one arena holds them and is freed at once.
  const core::Context callCtx = upstream::WithAnswerStorage(
      ctx, boost::json::make_shared_resource<boost::json::monotonic_resource>(kAnswerArenaFirstBlock));
  auto answer = (client_.*Spec::kOperation)(callCtx, callctx::TokenFromContext(ctx), Spec::toParams(*args));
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
