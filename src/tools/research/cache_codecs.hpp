// File: tools/research/cache_codecs.hpp
//
// The research tools' cached entries as compact JSON, for the result cache
// that replicas share through Redis. Times are integer nanoseconds since the
// epoch, so an entry reads back exactly as it was written:
//
//   whois_history  {"domain":..,"preview":..,"recordsCount":..,"sorted":..,"fetchedAt":..,
//                   "expiresAt":..,"starts":[..],"records":"<the records' JSON text>"}
//   subdomains     {"domain":..,"sorted":..,"fetchedAt":..,"expiresAt":..,"requestCursor":..,
//                   "nextUpstreamCursor":..,"completenessUnknown":..,"results":[[name,first,last],..]}
//
// A text that does not hold such an entry (another version, a damaged
// value) fails to decode, which the cache treats as a miss.
#pragma once

#include "store/shared_cache.hpp"
#include "tools/research/subdomain_lookup_tool.hpp"
#include "tools/research/whois_history_tool.hpp"

namespace velloran::tools::research {

store::Codec<CachedWhoisHistoryResult> whoisHistoryCodec();
store::Codec<CachedSubdomainResult> subdomainCodec();

}  // namespace velloran::tools::research
