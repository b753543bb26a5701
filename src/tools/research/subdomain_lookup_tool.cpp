/*
 * Serves one domain's subdomain rows as pages cut from cached upstream batches. Handle checks the
 * arguments, turns a continuation token into an offset, a limit, a page number and an upstream
 * cursor, and asks batch() for the batch starting at that cursor. writePage() then cuts the page
 * and issues the next token, which points either further into the same batch or at the start of
 * the following one. FetchCached takes the same path with an empty cursor, so it shares its cache
 * entry with a walk's first pages.
 */
#include "tools/research/subdomain_lookup_tool.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "args/bind.hpp"
#include "args/errors.hpp"
#include "args/validation.hpp"
#include "callctx/values.hpp"
#include "core/crypto.hpp"
#include "core/hex.hpp"
#include "core/json_writer.hpp"
#include "core/strings.hpp"
#include "pagination/metadata.hpp"
#include "pagination/page_token.hpp"
#include "response/response.hpp"
#include "tools/lookup/lookup_tool.hpp"
#include "tools/research/cache_codecs.hpp"
#include "tools/research/paging.hpp"
#include "upstream/whois_client.hpp"

namespace velloran::tools {

namespace {

namespace json = boost::json;

constexpr std::string_view kSubdomainLookupName = "subdomain_lookup";
// The argument table repeats this number as literals, in the description and default of "limit",
// so a change has to be made in both places.
constexpr std::int64_t kSubdomainLookupMaxLimit = 500;
constexpr std::array<std::string_view, 4> kSubdomainLookupAliases{"search_after", "searchAfter", "page_token",
                                                                  "cursor"};

constexpr std::string_view kSubdomainLookupDescription =
    "Enumerate the known subdomains of a single domain, with first-/last-seen timestamps per subdomain. Use this for "
    "attack-surface mapping on a target organisation's apex domain. Can return tens of thousands of rows, so it is "
    "paginated: keep calling with \"next_page_token\" copied from the previous response for as long as \"has_more\" "
    "is true, and you will walk the whole set \xE2\x80\x94 including past the upstream's 10000-per-request cap. "
    "\"total_count\" counts the rows currently fetched, NOT the size of the whole result set: the upstream offers no "
    "total, so the only way to know it is to page to the end. Do NOT use this for searching domains or subdomains "
    "by name pattern (use `domain_and_subdomain_discovery`) or for processing many apex domains at once (use "
    "`bulk_subdomain_lookup`).";

// The members of an output row, written and measured alike.
constexpr std::string_view kSubdomainMember = "subdomain";
// This name and kLastSeenMember are also the keys extractRows() reads from the upstream record, so
// renaming one changes input and output together. kSubdomainMember is output only: upstream calls
// that field "domain".
constexpr std::string_view kFirstSeenMember = "firstSeenUnixTimestamp";
constexpr std::string_view kLastSeenMember = "lastSeenUnixTimestamp";

struct SubdomainLookupArgs {
  std::string domainName;
  std::optional<std::int64_t> limit;
  std::optional<std::string> nextPageToken;
};

constexpr auto kSubdomainLookupArgs = args::argTable(
    args::arg("domain_name", &SubdomainLookupArgs::domainName,
              args::String{.description = "Domain name to lookup subdomains for.", .required = true}),
    args::arg("limit", &SubdomainLookupArgs::limit,
              args::Number{.description = "Number of results to return (1-500, default 500). Ignored when "
                                          "\"next_page_token\" is supplied: a continuation keeps the page size the "
                                          "walk started with, so change it only on the first call.",
                           .defaultValue = 500}),
    args::arg("next_page_token", &SubdomainLookupArgs::nextPageToken,
              args::String{.description = research::kNextPageTokenDescription}));
constexpr ToolText kSubdomainLookupText{kSubdomainLookupName, "Subdomain Lookup", kSubdomainLookupDescription,
                                        args::schemaOf<kSubdomainLookupArgs>};

// extractRows(): the rows of the answer's result.records, or nothing when the
// answer has no such list.
std::optional<std::vector<SubdomainEntry>> extractRows(const json::object& answer) {
  // Each step down goes through a pointer that stays null when a member is absent or of another
  // type, so an answer of unexpected shape ends in nullopt and does not throw.
  const json::object* result = nullptr;
  if (const json::value* r = answer.if_contains("result")) result = r->if_object();
  const json::array* records = nullptr;
  if (result) {
    if (const json::value* l = result->if_contains("records")) records = l->if_array();
  }
  // No list differs from an empty list: batch() marks the first as of unknown completeness, while
  // an empty list is an ordinary result without rows.
  if (!records) return std::nullopt;
  std::vector<SubdomainEntry> rows;
  rows.reserve(records->size());
  for (const json::value& v : *records) {
    const json::object* o = v.if_object();
    // Entries that are not objects are dropped, so there can be fewer rows than upstream records.
    // An object without a text "domain" still gives a row, with an empty name, and a time that
    // cannot be read becomes 0.
    if (!o) continue;
    SubdomainEntry e;
    if (const json::value* d = o->if_contains("domain"); d && d->is_string()) e.Subdomain = d->get_string();
    e.FirstSeenUnixTimestamp = research::truncatedInteger(o->if_contains(kFirstSeenMember)).value_or(0);
    e.LastSeenUnixTimestamp = research::truncatedInteger(o->if_contains(kLastSeenMember)).value_or(0);
    rows.push_back(std::move(e));
  }
  return rows;
}

// nextCursor(): result.nextPageSearchAfter when it is text.
std::optional<std::string> nextCursor(const json::object& answer) {
  // Absent and empty mean different things to batch(): nullopt leaves it unknown whether more rows
  // exist, while "" is the upstream saying that the set ends here.
  const json::value* r = answer.if_contains("result");
  const json::object* result = r ? r->if_object() : nullptr;
  const json::value* next = result ? result->if_contains("nextPageSearchAfter") : nullptr;
  if (!next || !next->is_string()) return std::nullopt;
  return std::string(next->get_string());
}

void writeRow(core::JsonWriter& w, const SubdomainEntry& e) {
  w.beginObject();
  w.key(kSubdomainMember).string(e.Subdomain);
  w.key(kFirstSeenMember).number(e.FirstSeenUnixTimestamp);
  w.key(kLastSeenMember).number(e.LastSeenUnixTimestamp);
  w.endObject();
}

// writePage(): the rows of [offset, offset + limit) of the batch, their page
// metadata with the token of the next page (in this batch or the next), and
// whether the set may go on past what the upstream has said.
void writePage(core::JsonWriter& w, const CachedSubdomainResult& batch, std::string_view scope,
               std::int64_t offset, std::int64_t limit, std::int64_t page) {
  // Counts the rows of this batch alone, so the reported total can change when the walk crosses
  // into the next batch.
  const auto total = static_cast<std::int64_t>(batch.Results.size());
  offset = std::max<std::int64_t>(offset, 0);
  // An offset at or past the end gives an empty page instead of an index outside Results.
  const std::int64_t begin = std::min(offset, total);
  const std::int64_t end = research::pageEnd(offset, limit, total);
  // The reported Limit is the number of rows on this page, while the token below carries the
  // requested page size. With 1200 rows and a limit of 500, the third page covers 1000 to 1200 and
  // reports 200, yet the walk goes on in steps of 500.
  pagination::Metadata meta{.Total = total, .Page = page > 0 ? page : 1, .Limit = end - begin};
  std::optional<pagination::Token> next;
  if (end < total) {
    // Rows remain here, so the token repeats the cursor this batch was fetched with, and the next
    // call finds the same batch under the same cache key.
    next = pagination::Token{.Start = end, .Limit = limit, .Cursor = batch.RequestCursor};
  } else if (!batch.NextUpstreamCursor.empty()) {
    // The batch is used up, so the walk moves to the upstream's next cursor and the offset starts
    // again at 0.
    next = pagination::Token{.Start = 0, .Limit = limit, .Cursor = batch.NextUpstreamCursor};
  }
  if (next) {
    // The page number has to travel in the token, because offsets restart with each batch and
    // cannot tell how many pages came before.
    next->Page = research::nextNumber(meta.Page);
    meta.HasMore = true;
    meta.NextPageToken = pagination::GenerateTokenFrom(scope, *next);
  }

  w.beginObject().key("result").beginArray();
  for (std::int64_t i = begin; i < end; ++i) writeRow(w, batch.Results[static_cast<std::size_t>(i)]);
  w.endArray().key("pagination");
  meta.write(w);
  // Describes the batch, not the page: it is already true on a batch's first page when another
  // batch follows.
  w.key("truncated_at_upstream_cap").boolean(!batch.NextUpstreamCursor.empty() || batch.CompletenessUnknown);
  w.endObject();
}

}  // namespace

// The fixed part of a row is 52 bytes of member names, 13 of punctuation and 1 for the comma, 66
// in all; only the name and the two times are measured per row. A field added to the cached batch
// needs its bytes added here too.
std::int64_t jsonCost(const CachedSubdomainResult& r) {
  // {"subdomain":..,"firstSeenUnixTimestamp":..,"lastSeenUnixTimestamp":..} per
  // row, and the batch's own fields at their widest.
  constexpr std::size_t kRowFixed = kSubdomainMember.size() + kFirstSeenMember.size() + kLastSeenMember.size() +
                                    std::string_view(R"({"":,"":,"":})").size() + 1;  // + the comma
  constexpr std::size_t kFixed = 220;
  std::size_t n = kFixed + core::jsonStringSize(r.Domain) + core::jsonStringSize(r.RequestCursor) +
                  core::jsonStringSize(r.NextUpstreamCursor);
  for (const SubdomainEntry& e : r.Results) {
    n += kRowFixed + core::jsonStringSize(e.Subdomain) + core::jsonIntegerSize(e.FirstSeenUnixTimestamp) +
         core::jsonIntegerSize(e.LastSeenUnixTimestamp);
  }
  return static_cast<std::int64_t>(n);
}

// Lower-casing lets "Example.COM" and "example.com" share an entry. The first batch gets
// "subdomains:<scope>:example.com"; a later one gets "subdomains:p<16 hex
// digits>:<scope>:example.com", where 8 digest bytes stand for a cursor of any length.
std::string subdomainCacheKey(std::string_view apiKey, std::string_view domain, std::string_view cursor) {
  const std::string base = callctx::TokenCacheScope(apiKey) + ":" + core::toLowerAscii(domain);
  if (cursor.empty()) return "subdomains:" + base;
  const std::string digest = core::sha256(cursor);
  return "subdomains:p" + core::hexEncode(std::string_view(digest).substr(0, 8)) + ":" + base;
}

SubdomainLookupTool::SubdomainLookupTool(upstream::WhoisClient& client,
                                         std::unique_ptr<research::CachedFetch<CachedSubdomainResult>> batches)
    : client_(client), batches_(std::move(batches)), definition_(lookupDefinition(kSubdomainLookupText)) {}

// Defined here because the header only forward-declares CachedFetch, and destroying the unique_ptr
// needs the complete type.
SubdomainLookupTool::~SubdomainLookupTool() = default;

const mcp::ToolDefinition& SubdomainLookupTool::definition() const { return definition_; }

void SubdomainLookupTool::Close() { batches_->close(); }

// batch(): the batch of `domain` that starts at `cursor`, cached or fetched.
core::Result<SubdomainLookupTool::Batch> SubdomainLookupTool::batch(const core::Context& ctx,
                                                                    const std::string& apiKey,
                                                                    const std::string& domain,
                                                                    const std::string& cursor) {
  // Captures the arguments by reference, so it must not be kept or run after batch() has returned.
  auto fetch = [&]() -> core::Result<Batch> {
    auto answer = client_.GetSubdomains(ctx, apiKey, upstream::GetSubdomainsParams{domain, cursor});
    // Passed on without a prefix, because Handle and FetchCached each add "failed to get
    // subdomains" themselves.
    if (!answer) return answer.error();
    auto b = std::make_shared<CachedSubdomainResult>();
    b->Domain = domain;
    auto rows = extractRows(*answer);
    if (rows) {
      b->Results = std::move(*rows);
      // The offset in a token is an index into this order. Sorting covers one batch only, so names
      // may start over from the beginning of the alphabet when a walk enters the next batch.
      std::sort(b->Results.begin(), b->Results.end(),
                [](const SubdomainEntry& x, const SubdomainEntry& y) { return x.Subdomain < y.Subdomain; });
    }
    const std::optional<std::string> next = nextCursor(*answer);
    // The empty test matters on the first batch, where the cursor is "" as well: an upstream ""
    // there is the normal end of the set, not a repetition.
    const bool repeats = next && !next->empty() && *next == cursor;  // a repeating cursor is never followed
    b->CompletenessUnknown = !next || !rows || repeats;
    // A repeated cursor is left out, so writePage() issues no token after the last row; otherwise
    // a client would be sent round the same batch without end.
    if (next && !repeats) b->NextUpstreamCursor = *next;
    b->RequestCursor = cursor;
    b->FetchedAt = batches_->clock().now();
    b->ExpiresAt = b->FetchedAt + research::kCacheLifetime;
    return Batch(std::move(b));
  };
  return batches_->get(ctx, subdomainCacheKey(apiKey, domain, cursor), fetch);
}

core::Result<mcp::CallToolResult> SubdomainLookupTool::Handle(const core::Context& ctx,
                                                              const mcp::CallToolRequest& req) {
  auto args = args::bindArgs<SubdomainLookupArgs>(req.arguments, kSubdomainLookupArgs);
  if (!args) return core::Wrap("failed to parse tool input", args::ParseJSONUnmarshalError(args.error()));
  auto limit = research::checkPageArguments(req.arguments, kSubdomainLookupAliases, args->domainName, args->limit,
                                            kSubdomainLookupMaxLimit);
  if (!limit) return limit.error();

  // The scope is needed before the token can be read, and the same value goes into the token
  // writePage() issues. It uses the lower-cased domain, so a walk may continue with different
  // letter case.
  const std::string scope = pagination::NewScope(kSubdomainLookupName, {core::toLowerAscii(args->domainName)});
  auto token = research::continuation(args->nextPageToken, scope);
  if (!token) return token.error();
  std::int64_t offset = 0, page = 1;
  std::string cursor;
  // The token's page size replaces the one from the arguments, so a different "limit" on a
  // continuation has no effect. Without a token the walk starts at row 0 of the batch with the
  // empty cursor.
  if (*token) {
    offset = (*token)->Start;
    *limit = (*token)->Limit;
    cursor = std::move((*token)->Cursor);
    page = (*token)->Page;
  }

  auto b = batch(ctx, callctx::TokenFromContext(ctx), args->domainName, cursor);
  if (!b) return response::Error(core::Wrap("failed to get subdomains", b.error()));
  // The local shared pointer keeps the batch alive while its rows are written, even if the cache
  // lets go of it meanwhile.
  return response::JSONWritten(client_.GetBranding(), [&](core::JsonWriter& w) {
    writePage(w, **b, scope, offset, *limit, page);
  });
}

core::Result<SubdomainLookupTool::Rows> SubdomainLookupTool::FetchCached(const core::Context& ctx,
                                                                         std::string_view apiKey,
                                                                         std::string_view domain) {
  auto b = batch(ctx, std::string(apiKey), std::string(domain), "");
  if (!b) return core::Wrap("failed to get subdomains", b.error());
  // The returned pointer addresses the row vector but counts as an owner of the whole batch, so no
  // rows are copied and they stay valid for as long as the caller holds it.
  const Batch& held = *b;
  return Rows(held, &held->Results);  // shares the batch's ownership
}

core::Result<std::shared_ptr<SubdomainLookupTool>> NewSubdomainLookupToolWithCache(upstream::WhoisClient& client,
                                                                                   long long cacheSizeMB,
                                                                                   const core::Clock& clock,
    std::shared_ptr<store::Shared> shared) {
  auto fetch = research::newCachedFetch<CachedSubdomainResult>(cacheSizeMB, "failed to create subdomain cache", clock, std::move(shared),
                                                        research::subdomainCodec());
  if (!fetch) return fetch.error();
  return std::make_shared<SubdomainLookupTool>(client, std::move(*fetch));
}

}  // namespace velloran::tools
