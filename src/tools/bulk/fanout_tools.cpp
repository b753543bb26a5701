/*
 * Answers the three emulated bulk calls by running a single lookup per input and collecting the
 * rows in one envelope. Each Handle binds its arguments, refuses an empty list, takes the caller's
 * token from the context and passes a row function to runEmulated, which applies the cap, runs the
 * fan-out and writes the answer. The row functions run on several threads at once and capture
 * Handle's locals by reference; this holds because RunFanout joins its threads before it returns.
 * A failed lookup becomes a failed row through ClassifyUpstreamError, so it does not fail the
 * call.
 */
#include "tools/bulk/fanout_tools.hpp"

#include <fmt/format.h>

#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "args/bind.hpp"
#include "callctx/values.hpp"
#include "tools/bulk/bulk_tool.hpp"
#include "tools/bulk/fanout.hpp"
#include "tools/bulk/progress.hpp"
#include "tools/lookup/dns_lookup_tool.hpp"
#include "tools/lookup/lookup_tool.hpp"
#include "tools/research/subdomain_lookup_tool.hpp"
#include "upstream/whois_client.hpp"

namespace velloran::tools {

namespace {

// What every emulated bulk call runs with.
constexpr std::size_t kEmulatedCap = 200;
// The limits interact: 200 inputs at 10 at a time are 20 rounds, and if every row used its full
// 1.5 s they would need 30 s. The 20 s wall leaves room for 13 full rounds, about 130 rows, and
// the rows that get no turn come back as "TIMEOUT". Raising the cap or the row deadline therefore
// makes such rows more likely unless the wall grows too.
const bulk::FanoutOptions kFanout{
    .concurrency = 10, .perRowTimeout = std::chrono::milliseconds(1500), .wallTimeout = std::chrono::seconds(20)};

// runEmulated(): an emulated bulk call once its inputs are bound and not
// empty: the cap, the fan-out with progress reports, the envelope.
core::Result<mcp::CallToolResult> runEmulated(const core::Context& ctx, const mcp::CallToolRequest& req,
                                              std::string_view branding, std::span<const std::string> inputs,
                                              std::string capMessage, const bulk::RowFunc& row) {
  // Exactly 200 inputs pass and 201 are refused. Duplicates count towards the cap, because each of
  // them gets its own lookup. The refusal is an error envelope inside a successful Result, and its
  // code makes causeForCode report "bad_arguments".
  if (inputs.size() > kEmulatedCap) {
    return bulk::WriteBulkResponse(branding, bulk::failure("EMULATED_BULK_CAP_EXCEEDED", std::move(capMessage)));
  }
  const auto total = static_cast<std::int64_t>(inputs.size());
  // Declared ahead of the fan-out because the row threads reach it by reference through report; it
  // must outlive RunFanout.
  bulk::ProgressThrottle progress(req.progress);
  // Runs on the row threads while the fan-out is going and on the calling thread for the closing
  // report. Two rows that finish together may report their counts in either order.
  const auto report = [&](std::int64_t done, bool final) {
    progress.report(done, total, fmt::format("{} of {} rows finished", done, total), final);
  };
  // A copy, since kFanout is shared by concurrent calls and the callback belongs to this one.
  // RunFanout keeps a reference to it while it runs.
  bulk::FanoutOptions options = kFanout;
  // Counts rows that got their final state in their own task, failed ones included. Rows cut off
  // by the wall or by an abort are not counted, so the number may stop short of the total.
  options.onRowDone = [&](std::size_t done) { report(static_cast<std::int64_t>(done), false); };

  bulk::FanoutResult out = bulk::RunFanout(ctx, inputs, options, row);
  // Closes the progress at the full total whatever the last row reported: with 130 of 200 rows
  // counted, the client still sees 200 of 200, as the other 70 have their error rows by now.
  report(total, true);
  // The envelope is "completed" even when the wall expired or every row failed; what went wrong is
  // read from the rows and the failed count.
  return bulk::WriteBulkResponse(branding, bulk::completed(std::move(out.rows)));
}

// rowOutcome(): an upstream answer as a row's outcome.
bulk::RowOutcome rowOutcome(upstream::JsonResult&& answer) {
  // Dereferenced without a check: ClassifyUpstreamError returns nothing only for an empty error,
  // and a failed answer carries one.
  if (!answer) return *bulk::ClassifyUpstreamError(answer.error());
  return std::move(*answer);
}

// ---- bulk_dns_lookup ----

struct DnsArgs {
  std::vector<std::string> domainNames;
  std::string queryType;
};
// One table serves both sides: bindArgs fills DnsArgs from it and schemaOf derives the published
// parameters, so a change here alters what clients are told and what is accepted together.
constexpr auto kDnsArgs = args::argTable(
    args::arg("domain_names", &DnsArgs::domainNames,
              args::Array{.description = "Domain names to look up (1 credit per domain, max 200 per call).",
                          .required = true}),
    args::arg("query_type", &DnsArgs::queryType,
              args::String{.description = "Comma-separated DNS query types (A, MX, NS, SOA, etc.) or \"all\". Applied "
                                          "uniformly to all inputs.",
                           .defaultValue = "A"}));

// The literal is split after \xA5 on purpose: a hex escape takes every hex digit that follows, so
// the "2" of "2 domains" would otherwise become part of it. The 200 in these texts is typed out
// and has to be changed along with kEmulatedCap.
constexpr ToolText kDnsText{
    .name = "bulk_dns_lookup",
    .title = "Bulk DNS Lookup",
    .description =
        "Run DNS lookups for up to 200 domains in a single call. Emulated bulk (no native upstream endpoint): the "
        "server fans out single lookups concurrently and returns a unified envelope, 1 credit per input. Use this "
        "whenever you have \xE2\x89\xA5" "2 domains and want concurrent execution under one rate-limit budget. For "
        ">200 inputs, split client-side. Do NOT use this for historical DNS records (use `dns_history`) or for a "
        "single domain (use `dns_lookup` directly).",
    .params = args::schemaOf<kDnsArgs>,
};

// ---- bulk_ip_geolocation ----

struct GeoArgs {
  std::vector<std::string> ipAddresses;
};
constexpr auto kGeoArgs = args::argTable(
    args::arg("ip_addresses", &GeoArgs::ipAddresses,
              args::Array{.description = "IP addresses to look up (1 credit per IP, max 200 per call).",
                          .required = true}));

// The description splits its literal before "2 IPs" for the same reason as kDnsText.
constexpr ToolText kGeoText{
    .name = "bulk_ip_geolocation",
    .title = "Bulk IP Geolocation",
    .description =
        "Run IP geolocation for up to 200 IP addresses in a single call. Emulated bulk: the server fans out single "
        "lookups concurrently, 1 credit per input. Use this whenever you have \xE2\x89\xA5" "2 IPs to enrich. For "
        ">200 IPs, split client-side; Velloran's Bulk Address Location API (not a tool on this server) runs "
        "asynchronous JSON jobs of up to 100,000 IPs. Do NOT use this for ASN/CIDR ownership lookups (use "
        "`ip_netblocks`) or for a single IP (use `ipgeolocation` directly).",
    .params = args::schemaOf<kGeoArgs>,
};

// ---- bulk_subdomain_lookup ----

struct SubdomainArgs {
  std::vector<std::string> domainNames;
};
constexpr auto kSubdomainArgs = args::argTable(args::arg(
    "domain_names", &SubdomainArgs::domainNames,
    args::Array{.description = "Domain names to look up (10 Domain Insight Bundle credits per uncached domain, max 200 "
                               "per call).",
                .required = true}));

constexpr ToolText kSubdomainText{
    .name = "bulk_subdomain_lookup",
    .title = "Bulk Subdomain Lookup",
    .description =
        "Discover subdomains for up to 200 apex domains in a single call. Emulated bulk: fans out single subdomain "
        "lookups concurrently. Reuses the in-memory cache of `subdomain_lookup`, so re-querying recently-fetched "
        "domains is free; otherwise 10 Domain Insight Bundle credits per input. Use this for attack-surface mapping "
        "across an organisation's full apex-domain portfolio in one shot. Do NOT use this for domains or subdomains "
        "containing a search term (use `domain_and_subdomain_discovery`) or when you have a single apex (use "
        "`subdomain_lookup`).",
    .params = args::schemaOf<kSubdomainArgs>,
};

// subdomainRow(): a domain's cached batch as a row's data, its entries in
// the batch's order.
boost::json::object subdomainRow(const std::vector<SubdomainEntry>& entries) {
  boost::json::array list;
  list.reserve(entries.size());
  for (const SubdomainEntry& e : entries) {
    // Naming the object type makes the three pairs members of one object per entry. The values are
    // copied, so the batch shared with the cache stays as it is.
    list.push_back(boost::json::object{{"subdomain", e.Subdomain},
                                       {"firstSeenUnixTimestamp", e.FirstSeenUnixTimestamp},
                                       {"lastSeenUnixTimestamp", e.LastSeenUnixTimestamp}});
  }
  // The count is taken from entries, not from the list that is moved away in the same expression.
  // An empty batch gives an empty "subdomains" array and count 0, which is still a non-empty
  // object, so writeRow writes it as data.
  return boost::json::object{{"subdomains", std::move(list)}, {"count", static_cast<std::int64_t>(entries.size())}};
}

}  // namespace

BulkDnsLookupTool::BulkDnsLookupTool(upstream::WhoisClient& client, std::string branding)
    : BulkToolBase(client, std::move(branding), lookupDefinition(kDnsText)) {}

core::Result<mcp::CallToolResult> BulkDnsLookupTool::Handle(const core::Context& ctx,
                                                            const mcp::CallToolRequest& req) {
  auto args = args::bindArgs<DnsArgs>(req.arguments, kDnsArgs);
  if (!args) return bulk::bindFailure(args.error());
  // Without this check an empty list would pass through the fan-out and come back as a completed
  // envelope with total 0.
  if (args->domainNames.empty()) return bulk::emptyList("domain_names");

  // One type for every row; the upstream operation checks it on each row.
  const std::string type = dnsQueryType(std::move(args->queryType));
  // Read once per call, before the fan-out; the row threads then share this constant string.
  const std::string key = callctx::TokenFromContext(ctx);
  return runEmulated(ctx, req, branding_, args->domainNames,
                     fmt::format("bulk_dns_lookup is emulated (no native upstream bulk endpoint); cap is {0} inputs "
                                 "per call. Pass <={0} or fan out client-side.",
                                 kEmulatedCap),
                     [&](const core::Context& rowCtx, const std::string& domain) {
                       // The lookup must get rowCtx, not ctx: only rowCtx ends at the row
                       // deadline, the wall or an abort. With ctx a slow request would run on past
                       // them, and the whole call would wait for it when the threads are joined.
                       return rowOutcome(client_.GetDNSLookup(rowCtx, key, {.DomainName = domain, .Type = type}));
                     });
}

BulkIpGeolocationTool::BulkIpGeolocationTool(upstream::WhoisClient& client, std::string branding)
    : BulkToolBase(client, std::move(branding), lookupDefinition(kGeoText)) {}

core::Result<mcp::CallToolResult> BulkIpGeolocationTool::Handle(const core::Context& ctx,
                                                                const mcp::CallToolRequest& req) {
  auto args = args::bindArgs<GeoArgs>(req.arguments, kGeoArgs);
  if (!args) return bulk::bindFailure(args.error());
  if (args->ipAddresses.empty()) return bulk::emptyList("ip_addresses");

  const std::string key = callctx::TokenFromContext(ctx);
  // An address listed twice is looked up twice and yields two rows, each in its own input
  // position.
  return runEmulated(ctx, req, branding_, args->ipAddresses,
                     fmt::format("bulk_ip_geolocation fans out single lookups; cap is {0} inputs per call. Pass "
                                 "<={0} or split client-side. Velloran's Bulk Address Location API (not a tool on "
                                 "this server) runs asynchronous jobs of up to 100,000 IPs.",
                                 kEmulatedCap),
                     [&](const core::Context& rowCtx, const std::string& ip) {
                       return rowOutcome(client_.GetIPGeolocationDetails(rowCtx, key, {.IPAddress = ip}));
                     });
}

// Holding a shared_ptr keeps the cached tool, and with it the cache, alive as long as this tool.
// There is no client here, as the upstream is reached through that instance.
BulkSubdomainLookupTool::BulkSubdomainLookupTool(std::shared_ptr<SubdomainLookupTool> cached, std::string branding)
    : cached_(std::move(cached)), branding_(std::move(branding)), definition_(lookupDefinition(kSubdomainText)) {}

core::Result<mcp::CallToolResult> BulkSubdomainLookupTool::Handle(const core::Context& ctx,
                                                                  const mcp::CallToolRequest& req) {
  auto args = args::bindArgs<SubdomainArgs>(req.arguments, kSubdomainArgs);
  if (!args) return bulk::bindFailure(args.error());
  if (args->domainNames.empty()) return bulk::emptyList("domain_names");

  const std::string key = callctx::TokenFromContext(ctx);
  return runEmulated(ctx, req, branding_, args->domainNames,
                     fmt::format("bulk_subdomain_lookup is emulated (no native upstream bulk endpoint); cap is {0} "
                                 "inputs per call. Pass <={0} or fan out client-side.",
                                 kEmulatedCap),
                     [&](const core::Context& rowCtx, const std::string& domain) -> bulk::RowOutcome {
                       // Called from up to 10 threads at once on the one shared instance.
                       auto rows = cached_->FetchCached(rowCtx, key, domain);
                       // This branch returns a BulkRowError and the next line an object, which is
                       // why the lambda spells out its return type.
                       if (!rows) return *bulk::ClassifyUpstreamError(rows.error());
                       // The first star unwraps the Result, the second reaches the batch it refers
                       // to; rows stays in scope until the copy is made.
                       return subdomainRow(**rows);
                     });
}

}  // namespace velloran::tools
