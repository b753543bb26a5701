/*
 * Serves a domain's WHOIS history, either as a bare record count or as pages cut from one cached
 * answer. Handle checks the arguments, decides between count and records, and reduces the filters
 * to a digest that goes into both the cache key and the token scope. On a fetch, recordsText()
 * stores the records as one comma-joined JSON text with the start of each, and writePage() copies
 * a slice of that text. A token carries only an offset and a page size, so a continued call has to
 * repeat the filters it began with.
 */
#include "tools/research/whois_history_tool.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "args/bind.hpp"
#include "args/errors.hpp"
#include "args/validation.hpp"
#include "callctx/values.hpp"
#include "core/base64.hpp"
#include "core/crypto.hpp"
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

constexpr std::string_view kName = "whois_history";
// Also written out as literals in the "limit" entry of the argument table; keep them equal.
constexpr std::int64_t kMaxLimit = 100;
constexpr std::array<std::string_view, 3> kAliases{"search_after", "page_token", "cursor"};

constexpr std::string_view kDescription =
    "Retrieve the full timeline of WHOIS changes for a domain \xE2\x80\x94 ownership transfers, registrar moves, "
    "nameserver swaps, and contact edits over time. By default it returns only the number of records, for 1 credit "
    "instead of 50; pass `preview_mode: false` to return the records. Use this when investigating attribution, "
    "domain age, or whether a domain recently changed hands (a common phishing precursor). Do NOT use this for "
    "current registration only (use `whois`) or for enriched-but-current data (use `domain_info`).";

struct HistoryArgs {
  std::string domainName;
  std::optional<std::int64_t> limit;
  std::optional<std::string> nextPageToken;
  bool skipLiveWhoisRecords = false;
  // Optional, unlike skipLiveWhoisRecords, because what an absent value means depends on whether a
  // token was given; Handle settles it.
  std::optional<bool> previewMode;
  std::optional<std::string> sinceDate, createdDateFrom, createdDateTo, updatedDateFrom, updatedDateTo,
      expiredDateFrom, expiredDateTo;
};

constexpr auto kArgs = args::argTable(
    args::arg("domain_name", &HistoryArgs::domainName,
              args::String{.description = "Domain name to search.", .required = true}),
    args::arg("limit", &HistoryArgs::limit,
              args::Number{.description = "Number of records to return (1-100, default 100).", .defaultValue = 100}),
    args::arg("next_page_token", &HistoryArgs::nextPageToken,
              args::String{.description = research::kNextPageTokenDescription}),
    args::arg("preview_mode", &HistoryArgs::previewMode,
              args::Boolean{.description = "If true (the default), returns only the number of records, for 1 credit "
                                           "instead of 50. Set to false to return the records.",
                            .defaultValue = true}),
    args::arg("skip_live_whois_records", &HistoryArgs::skipLiveWhoisRecords,
              args::Boolean{.description = "If true, excludes most recent WHOIS record. Set to true for faster "
                                           "responses; leave false to include it.",
                            .defaultValue = false}),
    args::arg("since_date", &HistoryArgs::sinceDate,
              args::String{.description = "Return results from this date onwards. Format: YYYY-MM-DD."}),
    args::arg("created_date_from", &HistoryArgs::createdDateFrom,
              args::String{.description = "Search domains created after this date. Format: YYYY-MM-DD."}),
    args::arg("created_date_to", &HistoryArgs::createdDateTo,
              args::String{.description = "Search domains created before this date. Format: YYYY-MM-DD."}),
    args::arg("updated_date_from", &HistoryArgs::updatedDateFrom,
              args::String{.description = "Search domains updated after this date. Format: YYYY-MM-DD."}),
    args::arg("updated_date_to", &HistoryArgs::updatedDateTo,
              args::String{.description = "Search domains updated before this date. Format: YYYY-MM-DD."}),
    args::arg("expired_date_from", &HistoryArgs::expiredDateFrom,
              args::String{.description = "Search domains expired after this date. Format: YYYY-MM-DD."}),
    args::arg("expired_date_to", &HistoryArgs::expiredDateTo,
              args::String{.description = "Search domains expired before this date. Format: YYYY-MM-DD."}));

// The date filters in the order they are checked, with the prefix of their
// part in the filter digest and their member of the upstream request.
struct DateFilter {
  // The member pointers let Handle, hashFilters() and toParams() each loop over one table, so a
  // new date filter needs a row there and not a branch in all three.
  std::string_view name;
  std::optional<std::string> HistoryArgs::*arg;
  std::string_view digestPrefix;
  std::string upstream::GetWhoisHistoryParams::*param;
};
// Order and prefixes feed the digest: changing either gives the same query a new digest, so cached
// entries and tokens already handed out no longer match. The prefixes must stay distinct, or one
// date given as created_date_from and as created_date_to would look like the same query.
const DateFilter kDateFilters[] = {
    {"since_date", &HistoryArgs::sinceDate, "since:", &upstream::GetWhoisHistoryParams::SinceDate},
    {"created_date_from", &HistoryArgs::createdDateFrom, "cf:", &upstream::GetWhoisHistoryParams::CreatedDateFrom},
    {"created_date_to", &HistoryArgs::createdDateTo, "ct:", &upstream::GetWhoisHistoryParams::CreatedDateTo},
    {"updated_date_from", &HistoryArgs::updatedDateFrom, "uf:", &upstream::GetWhoisHistoryParams::UpdatedDateFrom},
    {"updated_date_to", &HistoryArgs::updatedDateTo, "ut:", &upstream::GetWhoisHistoryParams::UpdatedDateTo},
    {"expired_date_from", &HistoryArgs::expiredDateFrom, "ef:", &upstream::GetWhoisHistoryParams::ExpiredDateFrom},
    {"expired_date_to", &HistoryArgs::expiredDateTo, "et:", &upstream::GetWhoisHistoryParams::ExpiredDateTo},
};

constexpr ToolText kText{kName, "Whois History", kDescription, args::schemaOf<kArgs>};

// hashFilters(): "default" for a plain query, else a digest of every given
// filter and the flags that change the answer.
std::string hashFilters(const HistoryArgs& a, bool preview) {
  // For since_date 2020-01-01 in preview mode the text is "since:2020-01-01;preview:true;".
  // Anything that alters the upstream answer has to be part of it, or two different queries would
  // share a cache entry.
  std::string text;
  for (const DateFilter& f : kDateFilters) {
    if (const auto& v = a.*(f.arg)) text.append(f.digestPrefix).append(*v).push_back(';');
  }
  if (preview) text.append("preview:true;");
  if (a.skipLiveWhoisRecords) text.append("skip:true;");
  // Reached only when records are requested with no filter and no skip flag. A call with just a
  // domain name is a preview, so its text is not empty and it gets a real digest.
  if (text.empty()) return "default";
  const std::string digest = core::sha256(text);
  // The first 16 bytes of the hash keep the key short, and the URL alphabet has no ':', the
  // separator cacheKey() uses.
  return core::base64Encode(std::string_view(digest).substr(0, 16), core::Base64::Url);
}

// Expects the domain already lower-cased and does not do it itself. An unfiltered records query
// for example.com gives "whois_history:<scope>:example.com:default".
std::string cacheKey(std::string_view apiKey, std::string_view domainLower, std::string_view digest) {
  std::string key = "whois_history:" + callctx::TokenCacheScope(apiKey);
  key.append(":").append(domainLower).append(":").append(digest);
  return key;
}

// Counterpart of hashFilters(): a parameter added here that changes the answer must be added to
// the digest as well. Filters that were not given leave their member as constructed.
upstream::GetWhoisHistoryParams toParams(const HistoryArgs& a, bool preview) {
  upstream::GetWhoisHistoryParams p;
  p.DomainName = a.domainName;
  p.Mode = preview ? "preview" : "purchase";
  p.SkipLiveWhois = a.skipLiveWhoisRecords ? 1 : 0;
  for (const DateFilter& f : kDateFilters) {
    if (const auto& v = a.*(f.arg)) p.*(f.param) = *v;
  }
  return p;
}

// writePage(): the records of [offset, offset + limit) of `entry` and their
// page metadata; the records are one slice of the cached text.
void writePage(core::JsonWriter& w, const CachedWhoisHistoryResult& entry, std::string_view scope,
               std::int64_t offset, std::int64_t limit) {
  // Clamped before the division below, so the page number is never worked out from a negative
  // offset.
  offset = std::max<std::int64_t>(offset, 0);
  // The page number is derived from the offset, since there is just one list to walk: offset 200
  // with limit 100 is page 3. The limit must not be 0 here.
  pagination::Metadata meta{.Page = research::nextNumber(offset / limit)};  // a token may carry any offset
  std::int64_t begin = 0, end = 0;
  if (entry.Preview) {
    // A preview reports the upstream's own count and leaves begin and end at 0, so it has an empty
    // record list and issues no token.
    meta.Total = entry.RecordsCount;
  } else {
    const auto total = static_cast<std::int64_t>(entry.size());
    meta.Total = total;
    // An offset past the end falls through with an empty page and no token, but still reports the
    // total.
    if (offset < total) {
      begin = offset;
      end = research::pageEnd(offset, limit, total);
      // The number of records on this page, not the requested size. With 250 records and a limit
      // of 100, offset 200 gives end 250, a Limit of 50 and no further page.
      meta.Limit = end - begin;
      meta.HasMore = end < total;
      if (meta.HasMore) {
        meta.NextPageToken = pagination::GenerateTokenFrom(scope, pagination::Token{.Start = end, .Limit = limit});
      }
    }
  }
  w.beginObject().key("records").beginArray();
  // The guard is needed because records() reads Starts[begin], which does not exist when the entry
  // holds no records. The slice already contains the commas between its records.
  if (end > begin) w.raw(entry.records(static_cast<std::size_t>(begin), static_cast<std::size_t>(end)));
  w.endArray().key("pagination");
  meta.write(w);
  w.endObject();
}

// recordsText(): the records of `answer` in history order, written once.
void recordsText(const json::array& records, CachedWhoisHistoryResult& entry) {
  // Expects an entry whose text and Starts are still empty, because the offsets are taken from the
  // text's current length.
  const std::vector<std::size_t> order = historyOrder(records);
  entry.Starts.reserve(order.size());
  std::string& text = entry.RecordsJSON;
  for (const std::size_t i : order) {
    if (!text.empty()) text.push_back(',');
    // Noted after the comma, so it points at the record itself. Records of 5 and 7 bytes give
    // Starts 0 and 6 in a text of 13 bytes.
    entry.Starts.push_back(text.size());
    core::JsonWriter(text).value(records[i]);
  }
  // The text stays in the cache for the life of the entry, and jsonCost() counts its size, not
  // spare capacity left over from appending.
  text.shrink_to_fit();
}

}  // namespace

// Needs begin < end and end no greater than the number of records. The view points into
// RecordsJSON, so it is valid only while the entry lives.
std::string_view CachedWhoisHistoryResult::records(std::size_t begin, std::size_t end) const {
  const std::size_t from = Starts[begin];
  // With Starts 0 and 6, records(0, 1) ends at 6 - 1 = 5, just before the comma; records(1, 2) has
  // no following start and runs to the end of the text.
  const std::size_t to = end < Starts.size() ? Starts[end] - 1 : RecordsJSON.size();  // without the comma
  return std::string_view(RecordsJSON).substr(from, to - from);
}

std::int64_t jsonCost(const CachedWhoisHistoryResult& r) {
  // {"Domain":..,"Records":[..],"Preview":false,"RecordsCount":N,"Sorted":true,
  //  "FetchedAt":"2006-01-02T15:04:05.999999999Z","ExpiresAt":"..."}: the
  // records are their text; the other fields at their widest.
  constexpr std::size_t kFixed = 140;
  // The records are already stored as JSON, so their length is added as it stands and nothing is
  // measured record by record.
  return static_cast<std::int64_t>(kFixed + core::jsonStringSize(r.Domain) +
                                   core::jsonIntegerSize(r.RecordsCount) + r.RecordsJSON.size());
}

// Returns indices so that no record is copied: newest created date first, then the records without
// a date. Records dated 2019, undated and 2021 come out as 2, 0, 1.
std::vector<std::size_t> historyOrder(const json::array& records) {
  struct Key {
    std::string_view date;
    // Kept apart from the text so that an empty date string still counts as dated: it sorts after
    // the other dates but before records that have none.
    bool dated;
    std::size_t index;
  };
  std::vector<Key> keys;
  keys.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const json::object* o = records[i].if_object();
    if (!o) continue;  // only objects are records
    const json::value* d = o->if_contains("createdDateISO8601");
    if (d && d->is_string()) {
      keys.push_back({d->get_string(), true, i});
    } else {
      keys.push_back({{}, false, i});
    }
  }
  // Stability keeps the upstream's order among equal dates and among undated records.
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.dated != b.dated) return a.dated;
    // Compares dates as text, which matches time order as long as they share one ISO 8601 layout.
    // Two undated records give false both ways, as a strict weak ordering requires.
    return a.dated && a.date > b.date;
  });
  std::vector<std::size_t> order;
  order.reserve(keys.size());
  for (const Key& k : keys) order.push_back(k.index);
  return order;
}

WhoisHistoryTool::WhoisHistoryTool(upstream::WhoisClient& client,
                                   std::unique_ptr<research::CachedFetch<CachedWhoisHistoryResult>> lists)
    : client_(client), lists_(std::move(lists)), definition_(lookupDefinition(kText)) {}

WhoisHistoryTool::~WhoisHistoryTool() = default;

const mcp::ToolDefinition& WhoisHistoryTool::definition() const { return definition_; }

void WhoisHistoryTool::Close() { lists_->close(); }

core::Result<mcp::CallToolResult> WhoisHistoryTool::Handle(const core::Context& ctx,
                                                           const mcp::CallToolRequest& req) {
  auto args = args::bindArgs<HistoryArgs>(req.arguments, kArgs);
  if (!args) return core::Wrap("failed to parse tool input", args::ParseJSONUnmarshalError(args.error()));
  auto limit = research::checkPageArguments(req.arguments, kAliases, args->domainName, args->limit, kMaxLimit);
  if (!limit) return limit.error();
  // Runs before any request, so a malformed date costs no credits; the first bad one in table
  // order is reported.
  for (const DateFilter& f : kDateFilters) {
    if (auto err = args::ValidateDateFormat(f.name, (*args).*(f.arg))) return core::Wrap("validation failed", err);
  }

  // With no explicit choice, a first call previews and a call with a token returns records,
  // because only record pages issue tokens. An explicit true alongside such a token changes the
  // digest, and with it the scope the token is read under.
  const bool preview = args->previewMode.value_or(!args->nextPageToken.has_value());
  const std::string domainLower = core::toLowerAscii(args->domainName);
  const std::string digest = hashFilters(*args, preview);
  const std::string scope = pagination::NewScope(kName, {domainLower, digest});

  auto token = research::continuation(args->nextPageToken, scope);
  if (!token) return token.error();
  const std::int64_t offset = *token ? (*token)->Start : 0;
  // Keeps the page size the walk began with, whatever "limit" this call gives.
  if (*token) *limit = (*token)->Limit;

  const std::string apiKey = callctx::TokenFromContext(ctx);
  auto fetch = [&]() -> core::Result<std::shared_ptr<const CachedWhoisHistoryResult>> {
    auto answer = client_.GetWhoisHistory(ctx, apiKey, toParams(*args, preview));
    if (!answer) return answer.error();
    auto entry = std::make_shared<CachedWhoisHistoryResult>();
    // Keeps the spelling of the call that caused the fetch; the key is lower-cased, so later calls
    // with other spellings are served this same entry.
    entry->Domain = args->domainName;
    entry->Preview = preview;
    // An answer without a record list is not an error: the entry just holds no records.
    if (const json::value* records = answer->if_contains("records"); records && records->is_array()) {
      recordsText(records->get_array(), *entry);
    }
    // Stored in both modes, but writePage() uses it only for previews; record pages count the
    // records actually held.
    entry->RecordsCount = research::truncatedInteger(answer->if_contains("recordsCount")).value_or(0);
    entry->FetchedAt = lists_->clock().now();
    entry->ExpiresAt = entry->FetchedAt + research::kCacheLifetime;
    return std::shared_ptr<const CachedWhoisHistoryResult>(std::move(entry));
  };
  auto entry = lists_->get(ctx, cacheKey(apiKey, domainLower, digest), fetch);
  if (!entry) return response::Error(core::Wrap("failed to get whois history", entry.error()));

  // The entry pointer held here keeps the cached text alive while a slice of it is written out.
  return response::JSONWritten(client_.GetBranding(), [&](core::JsonWriter& w) {
    writePage(w, **entry, scope, offset, *limit);
  });
}

core::Result<std::shared_ptr<WhoisHistoryTool>> NewWhoisHistoryToolWithCache(upstream::WhoisClient& client,
                                                                             long long cacheSizeMB,
                                                                             const core::Clock& clock,
    std::shared_ptr<store::Shared> shared) {
  auto fetch = research::newCachedFetch<CachedWhoisHistoryResult>(cacheSizeMB, "failed to create whois history cache", clock, std::move(shared),
                                                        research::whoisHistoryCodec());
  if (!fetch) return fetch.error();
  return std::make_shared<WhoisHistoryTool>(client, std::move(*fetch));
}

}  // namespace velloran::tools
