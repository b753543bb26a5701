// File: tools/research/whois_history_tool.hpp
//
// WhoisHistoryTool: the "whois_history" tool, the timeline of registration
// records of one domain. The upstream charges per query (1 credit for the
// count alone, 50 for the records), so the tool defaults to the count,
// fetches the records once per query, keeps the sorted list in the result
// cache for 30 minutes and serves it in signed pages of at most 100 records.
//
//   auto tool = tools::NewWhoisHistoryToolWithCache(client, cfg.CacheSizeMB);
//   if (!tool) return tool.error();  // "failed to create whois history cache: ..."
//   auto page = (*tool)->Handle(ctx, request);  // {"velloranapi_response":{"records":[...],"pagination":{...}}}
#pragma once

#include <boost/json/array.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "tools/tool.hpp"

namespace velloran::upstream {
class WhoisClient;
}
namespace velloran::tools::research {
template <class T>
class CachedFetch;
}
namespace velloran::store {
class Shared;
}

namespace velloran::tools {

// CachedWhoisHistoryResult: one fetched query. Read-only once cached.
//
// The records are kept as the JSON text they are served in, newest first,
// separated by commas: a page is one slice of that text, and the entry holds
// no parsed document (a tenth of the memory of one, and no work per page).
struct CachedWhoisHistoryResult {
  std::string Domain;               // as the caller gave it
  std::string RecordsJSON;          // "{...},{...},..."
  std::vector<std::size_t> Starts;  // offset in RecordsJSON of each record
  bool Preview = false;
  std::int64_t RecordsCount = 0;  // the upstream's "recordsCount"
  bool Sorted = true;
  core::WallTime FetchedAt;
  core::WallTime ExpiresAt;

  std::size_t size() const { return Starts.size(); }
  // records(): the text of records [begin, end), commas between them.
  std::string_view records(std::size_t begin, std::size_t end) const;
};

// jsonCost(): the byte length of the entry's JSON encoding.
std::int64_t jsonCost(const CachedWhoisHistoryResult& r);

// historyOrder(): the positions of the objects of `records` (other elements
// are not records), ordered by "createdDateISO8601", newest (greatest text)
// first; records without a textual date follow, in the order they came.
std::vector<std::size_t> historyOrder(const boost::json::array& records);

class WhoisHistoryTool final : public Tool, public Closeable {
 public:
  // `client` must outlive the tool; `lists` serves fetched lists, from its
  // cache when it has one.
  WhoisHistoryTool(upstream::WhoisClient& client,
                   std::unique_ptr<research::CachedFetch<CachedWhoisHistoryResult>> lists);
  ~WhoisHistoryTool() override;

  // tools::Tool
  const mcp::ToolDefinition& definition() const override;
  // WhoisHistoryTool::Handle(): argument problems and refused page tokens
  // are handler errors; an upstream failure is an error result.
  core::Result<mcp::CallToolResult> Handle(const core::Context& ctx, const mcp::CallToolRequest& req) override;

  // tools::Closeable: closes the cache; a second call does nothing.
  void Close() override;

 private:
  upstream::WhoisClient& client_;
  const std::unique_ptr<research::CachedFetch<CachedWhoisHistoryResult>> lists_;
  const mcp::ToolDefinition definition_;
};

// NewWhoisHistoryToolWithCache(): the tool with a result cache of
// `cacheSizeMB` MiB (none for 0 or less).
core::Result<std::shared_ptr<WhoisHistoryTool>> NewWhoisHistoryToolWithCache(
    upstream::WhoisClient& client, long long cacheSizeMB, const core::Clock& clock = core::systemClock(),
    std::shared_ptr<store::Shared> shared = nullptr);

}  // namespace velloran::tools
