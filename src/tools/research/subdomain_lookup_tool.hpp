// File: tools/research/subdomain_lookup_tool.hpp
//
// SubdomainLookupTool: the "subdomain_lookup" tool, the known subdomains of
// one apex domain with first- and last-seen times. The upstream answers in
// batches of up to 10000 rows with a cursor to the next batch; the tool
// caches each batch for 30 minutes and serves it in signed pages of at most
// 500 rows, and the token of a batch's last page carries the upstream cursor,
// so a client walks the whole set just by passing "next_page_token" on.
//
// FetchCached serves the first batch of a domain through the same cache, for
// bulk_subdomain_lookup; one instance is shared by both tools.
#pragma once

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

// SubdomainEntry: one output row.
struct SubdomainEntry {
  std::string Subdomain;
  std::int64_t FirstSeenUnixTimestamp = 0;
  std::int64_t LastSeenUnixTimestamp = 0;
};

// CachedSubdomainResult: one upstream batch. Read-only once cached.
struct CachedSubdomainResult {
  std::string Domain;                   // as the caller gave it
  std::vector<SubdomainEntry> Results;  // by Subdomain, ascending
  bool Sorted = true;
  core::WallTime FetchedAt;
  core::WallTime ExpiresAt;
  std::string RequestCursor;       // the cursor this batch was fetched with; "" for the first
  std::string NextUpstreamCursor;  // the following batch's cursor; "" when none or dropped
  bool CompletenessUnknown = false;
};

// jsonCost(): the byte length of the entry's JSON encoding, measured.
std::int64_t jsonCost(const CachedSubdomainResult& r);

// subdomainCacheKey(): where the batch of (API key, domain, cursor) is cached.
std::string subdomainCacheKey(std::string_view apiKey, std::string_view domain, std::string_view cursor);

class SubdomainLookupTool final : public Tool, public Closeable {
 public:
  using Rows = std::shared_ptr<const std::vector<SubdomainEntry>>;

  // `client` must outlive the tool; `batches` serves fetched batches, from
  // its cache when it has one.
  SubdomainLookupTool(upstream::WhoisClient& client,
                      std::unique_ptr<research::CachedFetch<CachedSubdomainResult>> batches);
  ~SubdomainLookupTool() override;

  // tools::Tool
  const mcp::ToolDefinition& definition() const override;
  core::Result<mcp::CallToolResult> Handle(const core::Context& ctx, const mcp::CallToolRequest& req) override;

  // tools::Closeable: closes the cache; a second call does nothing.
  void Close() override;

  // SubdomainLookupTool::FetchCached(): the first batch of `domain`, sorted,
  // from the cache when live, else fetched and stored. An upstream failure
  // is returned as "failed to get subdomains: ...". Never follows the cursor.
  core::Result<Rows> FetchCached(const core::Context& ctx, std::string_view apiKey, std::string_view domain);

 private:
  using Batch = std::shared_ptr<const CachedSubdomainResult>;
  core::Result<Batch> batch(const core::Context& ctx, const std::string& apiKey, const std::string& domain,
                            const std::string& cursor);

  upstream::WhoisClient& client_;
  const std::unique_ptr<research::CachedFetch<CachedSubdomainResult>> batches_;
  const mcp::ToolDefinition definition_;
};

// NewSubdomainLookupToolWithCache(): the tool with a result cache of
// `cacheSizeMB` MiB (none for 0 or less).
core::Result<std::shared_ptr<SubdomainLookupTool>> NewSubdomainLookupToolWithCache(
    upstream::WhoisClient& client, long long cacheSizeMB, const core::Clock& clock = core::systemClock(),
    std::shared_ptr<store::Shared> shared = nullptr);

}  // namespace velloran::tools
