/*
 * Classifies a list of IP addresses with a single upstream batch call. Handle() binds the
 * arguments, removes repeats, checks the cap and sends the list; mapBatchResults() then pairs each
 * returned row with the input at the same position. Argument problems are returned as errors, a
 * failed call or malformed answer as an error envelope, and a rejected address only as a failed
 * row among the others.
 */
#include "tools/bulk/bulk_vpn_proxy_detection_tool.hpp"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <unordered_set>
#include <utility>

#include "args/bind.hpp"
#include "args/errors.hpp"
#include "callctx/values.hpp"
#include "core/strings.hpp"
#include "tools/bulk/bulk_tool.hpp"
#include "tools/lookup/lookup_tool.hpp"
#include "upstream/whois_client.hpp"

namespace velloran::tools {

namespace json = boost::json;

namespace {

// Applies to distinct entries: 120 addresses with 30 repeats leave 90 and pass, while 101
// different ones are refused.
constexpr std::size_t kBatchCap = 100;

struct Args {
  std::vector<std::string> ipAddresses;
};
// This one table drives both bindArgs() and the schema in the tool's definition, so the two stay
// in step.
constexpr auto kBulkVpnProxyArgs = args::argTable(args::arg(
    "ip_addresses", &Args::ipAddresses,
    args::Array{.description = "IP addresses to classify (max 100 per call; 1 credit per IP successfully looked up).",
                .required = true}));

constexpr ToolText kBulkVpnProxyText{
    .name = "bulk_vpn_proxy_detection",
    .title = "Bulk VPN & Proxy Detection",
    .description =
        "Check up to 100 IP addresses in one call for VPN, proxy, Tor exit, relay, hosting or CDN membership, using "
        "the Anonymizer Detection API's native batch endpoint. The batch endpoint needs a Starter plan or higher of "
        "the Anonymizer Detection API. Rows carry the same fields as `vpn_proxy_detection` under the same plan "
        "rules: confidence, seen times and residential-proxy network names need Pro or higher, null below, and a "
        "residential-proxy network is named only where its exit is attributed. Rejected inputs, such as reserved "
        "addresses, come back as ok=false rows with an error code. Data is IPv4-first; IPv6 mostly returns "
        "unknown. Duplicates are looked up once. Costs 1 Anonymizer Detection API credit per IP successfully "
        "looked up; rejected rows are not charged. Use this whenever you have 2 or more IPs; split lists longer "
        "than 100 client-side.",
    .params = args::schemaOf<kBulkVpnProxyArgs>,
    .idempotent = false,
};

// distinct(): each text once, at its first position (exact comparison).
std::vector<std::string> distinct(std::vector<std::string> inputs) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  // Room for every input up front prevents reallocation. The views in `seen` point into these
  // strings, and a short string may store its characters inside the object, so moving it would
  // leave its view dangling.
  out.reserve(inputs.size());
  for (std::string& s : inputs) {
    if (seen.contains(s)) continue;
    out.push_back(std::move(s));
    seen.insert(out.back());  // the strings never move again: `out` has its final capacity
  }
  return out;
}

// rowError(): the error of a row the upstream rejected.
bulk::BulkRowError rowError(const json::value& error) {
  // Accepts an object with code and message or a plain string; any other JSON type gets a fixed
  // message.
  if (const json::object* o = error.if_object()) {
    bulk::BulkRowError e{.Code = "UPSTREAM_ERROR"};
    // A missing, empty or non-string code leaves UPSTREAM_ERROR in place; "reserved_ip" would
    // become "RESERVED_IP".
    if (const json::value* code = o->if_contains("code"); code && code->is_string() && !code->get_string().empty()) {
      e.Code = core::toUpperAscii(code->get_string());
    }
    if (const json::value* message = o->if_contains("message"); message && message->is_string()) {
      e.Message = std::string(message->get_string());
    }
    return e;
  }
  if (error.is_string()) return bulk::BulkRowError{.Code = "UPSTREAM_ERROR", .Message = std::string(error.get_string())};
  return bulk::BulkRowError{.Code = "UPSTREAM_ERROR", .Message = "unrecognized upstream row error"};
}

}  // namespace

namespace bulk {

// Rows are matched by position alone, so `inputs` must be the very list that was sent, in the same
// order. The response is taken by value so that its rows can be moved out.
core::Result<std::vector<BulkRowResult>> mapBatchResults(std::span<const std::string> inputs,
                                                         json::object response) {
  json::array* results = nullptr;
  // if_array() gives null for another type, so a missing member and a wrongly typed one end in the
  // same error.
  if (json::value* v = response.if_contains("results")) results = v->if_array();
  if (!results) return core::Error::New("upstream batch response has no results array");
  // With unequal counts, say 2 rows for 3 inputs, no row could be tied to its address, so the
  // whole answer is refused.
  if (results->size() != inputs.size()) {
    return core::Error::New(fmt::format("upstream batch response has {} rows for {} distinct inputs",
                                        results->size(), inputs.size()));
  }
  std::vector<BulkRowResult> rows;
  rows.reserve(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    BulkRowResult row{.Input = inputs[i]};
    json::value& element = (*results)[i];
    if (!element.is_object()) {
      row.Error = BulkRowError{.Code = "UPSTREAM_ERROR", .Message = "upstream row is not an object"};
    } else if (const json::value* error = element.get_object().if_contains("error")) {
      // The presence of the "error" member decides, whatever its value; even null makes this a
      // failed row.
      row.Error = rowError(*error);
    } else {
      row.OK = true;
      // Moving avoids copying the row's JSON; the element is not read again afterwards.
      row.Data = std::move(element);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace bulk

BulkVpnProxyDetectionTool::BulkVpnProxyDetectionTool(upstream::WhoisClient& client, std::string branding)
    : BulkToolBase(client, std::move(branding), lookupDefinition(kBulkVpnProxyText)) {}

core::Result<mcp::CallToolResult> BulkVpnProxyDetectionTool::Handle(const core::Context& ctx,
                                                                    const mcp::CallToolRequest& req) {
  auto args = args::bindArgs<Args>(req.arguments, kBulkVpnProxyArgs);
  if (!args) return bulk::bindFailure(args.error());
  if (args->ipAddresses.empty()) return bulk::emptyList("ip_addresses");
  // Repeats go before the cap check and the call, so the answer holds one row per distinct
  // address, in order of first appearance.
  std::vector<std::string> ips = distinct(std::move(args->ipAddresses));
  if (ips.size() > kBatchCap) {
    return args::refusal(fmt::format("validation failed: ip_addresses exceeds cap of {} distinct entries (got {})",
                                     kBatchCap, ips.size()));
  }

  // `ips` must stay unchanged after this call, because the rows are matched against it below.
  auto answer = client_.GetVPNProxyDetectionBatch(ctx, callctx::TokenFromContext(ctx), {.IPs = ips});
  if (!answer) return bulk::failed(branding_, answer.error());
  auto rows = bulk::mapBatchResults(ips, std::move(*answer));
  // A malformed answer fails the call as a whole, unlike a rejected address, which fails only its
  // own row.
  if (!rows) return bulk::WriteBulkResponse(branding_, bulk::failure("UPSTREAM_ERROR", rows.error().text()));
  return bulk::WriteBulkResponse(branding_, bulk::completed(std::move(*rows)));
}

}  // namespace velloran::tools
