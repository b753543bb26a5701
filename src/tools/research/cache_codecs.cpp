/*
 * Converts two kinds of cached research results to JSON text and back for the store. Each codec
 * bundles an encoder, a decoder and a function that reads the entry's expiry. Decoding runs
 * through decodeObject, which parses the text and lets a Reader fill a fresh entry; the Reader
 * keeps its error while the remaining members are read, and an entry with an error is dropped
 * whole. Member names and row layouts must match between encoder and decoder, since a missing or
 * mistyped member fails the decode.
 */
#include "tools/research/cache_codecs.hpp"

#include <boost/json.hpp>

#include "core/json_decode.hpp"
#include "core/json_writer.hpp"

namespace velloran::tools::research {

namespace {

namespace json = boost::json;

// Times are stored as whole nanoseconds since the epoch, so one second after it becomes
// 1000000000; Reader::time reverses this.
std::int64_t nanos(core::WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Reader: the members of one decoded object; the first missing or mistyped
// member is the error.
struct Reader {
  // Only a reference is held, so the parsed document must outlive the Reader and the pointers that
  // member and list return.
  const json::object& o;
  core::Error err;

  const json::value* member(std::string_view name) {
    const json::value* v = o.if_contains(name);
    if (!v && !err) err = core::Error::New("missing or invalid \"" + std::string(name) + "\"");
    return v;
  }
  // On failure the reader records an error and returns a placeholder, so callers can read on
  // without testing each member. An empty string is accepted; an absent member is not.
  std::string text(std::string_view name) {
    const json::value* v = member(name);
    if (v && v->is_string()) return std::string(v->get_string());
    if (!err) err = core::Error::New("missing or invalid \"" + std::string(name) + "\"");
    return {};
  }
  bool flag(std::string_view name) {
    const json::value* v = member(name);
    if (v && v->is_bool()) return v->get_bool();
    if (!err) err = core::Error::New("missing or invalid \"" + std::string(name) + "\"");
    return false;
  }
  // Only the signed 64-bit kind is accepted; a number held as a double or as unsigned is refused.
  std::int64_t integer(std::string_view name) {
    const json::value* v = member(name);
    if (v && v->is_int64()) return v->get_int64();
    if (!err) err = core::Error::New("missing or invalid \"" + std::string(name) + "\"");
    return 0;
  }
  core::WallTime time(std::string_view name) {
    return core::WallTime(std::chrono::duration_cast<core::WallTime::duration>(std::chrono::nanoseconds(integer(name))));
  }
  // Null means the error is already set and the caller should stop.
  const json::array* list(std::string_view name) {
    const json::value* v = member(name);
    if (v && v->is_array()) return &v->get_array();
    if (!err) err = core::Error::New("missing or invalid \"" + std::string(name) + "\"");
    return nullptr;
  }
};

// decodeObject(): `text` as an object handed to `read`, which fills an entry.
template <class T, class Read>
core::Result<std::shared_ptr<const T>> decodeObject(std::string_view text, Read read) {
  auto doc = core::decodeJson(text);
  if (!doc) return doc.error();
  if (!doc->is_object()) return core::Error::New("not a JSON object");
  auto out = std::make_shared<T>();
  Reader r{doc->get_object(), {}};
  read(r, *out);
  if (r.err) return r.err;
  // The entry is handed out as const, so its holders can share it without changing it.
  return std::shared_ptr<const T>(std::move(out));
}

}  // namespace

store::Codec<CachedWhoisHistoryResult> whoisHistoryCodec() {
  store::Codec<CachedWhoisHistoryResult> c;
  c.encode = [](const CachedWhoisHistoryResult& e) {
    std::string out;
    // A size estimate to limit regrowth: 1000 bytes of records with 10 starts reserve 1000 + 80 +
    // 256 = 1336. Too low a guess costs only a reallocation.
    out.reserve(e.RecordsJSON.size() + e.Starts.size() * 8 + 256);
    core::JsonWriter w(out);
    w.beginObject()
        .key("domain").string(e.Domain)
        .key("preview").boolean(e.Preview)
        .key("recordsCount").number(e.RecordsCount)
        .key("sorted").boolean(e.Sorted)
        .key("fetchedAt").number(nanos(e.FetchedAt))
        .key("expiresAt").number(nanos(e.ExpiresAt))
        .key("starts").beginArray();
    for (std::size_t s : e.Starts) w.number(static_cast<std::uint64_t>(s));
    // The records go in as one string, not as nested JSON, so the text comes back unchanged and
    // the offsets in "starts" still fit it.
    w.endArray().key("records").string(e.RecordsJSON).endObject();
    return out;
  };
  c.decode = [](std::string_view text) {
    return decodeObject<CachedWhoisHistoryResult>(text, [](Reader& r, CachedWhoisHistoryResult& e) {
      e.Domain = r.text("domain");
      e.Preview = r.flag("preview");
      e.RecordsCount = r.integer("recordsCount");
      e.Sorted = r.flag("sorted");
      e.FetchedAt = r.time("fetchedAt");
      e.ExpiresAt = r.time("expiresAt");
      // Must be read before the starts, which are checked against its size.
      e.RecordsJSON = r.text("records");
      const json::array* starts = r.list("starts");
      if (!starts) return;
      // Each record starts after the previous one, inside the text.
      for (const json::value& v : *starts) {
        const std::int64_t* s = v.if_int64();
        const std::size_t prev = e.Starts.empty() ? 0 : e.Starts.back() + 1;
        // With 100 bytes of records, 0, 40, 80 passes. A first value of 5 fails because it is not
        // 0, a repeated 40 fails because prev is then 41, and 100 fails as past the end. The null
        // and negative tests come first, guarding the dereference and the cast to unsigned.
        if (!s || *s < 0 || static_cast<std::size_t>(*s) >= e.RecordsJSON.size() ||
            (!e.Starts.empty() && static_cast<std::size_t>(*s) < prev) || (e.Starts.empty() && *s != 0)) {
          r.err = core::Error::New("invalid \"starts\"");
          return;
        }
        e.Starts.push_back(static_cast<std::size_t>(*s));
      }
    });
  };
  c.expiresAt = [](const CachedWhoisHistoryResult& e) { return e.ExpiresAt; };
  return c;
}

store::Codec<CachedSubdomainResult> subdomainCodec() {
  store::Codec<CachedSubdomainResult> c;
  c.encode = [](const CachedSubdomainResult& e) {
    std::string out;
    core::JsonWriter w(out);
    w.beginObject()
        .key("domain").string(e.Domain)
        .key("sorted").boolean(e.Sorted)
        .key("fetchedAt").number(nanos(e.FetchedAt))
        .key("expiresAt").number(nanos(e.ExpiresAt))
        .key("requestCursor").string(e.RequestCursor)
        .key("nextUpstreamCursor").string(e.NextUpstreamCursor)
        .key("completenessUnknown").boolean(e.CompletenessUnknown)
        .key("results").beginArray();
    for (const SubdomainEntry& row : e.Results) {
      // A row is a bare array of name, first seen and last seen; the decoder picks them by
      // position, so the order is part of the format.
      w.beginArray().string(row.Subdomain).number(row.FirstSeenUnixTimestamp).number(row.LastSeenUnixTimestamp).endArray();
    }
    w.endArray().endObject();
    return out;
  };
  c.decode = [](std::string_view text) {
    return decodeObject<CachedSubdomainResult>(text, [](Reader& r, CachedSubdomainResult& e) {
      e.Domain = r.text("domain");
      e.Sorted = r.flag("sorted");
      e.FetchedAt = r.time("fetchedAt");
      e.ExpiresAt = r.time("expiresAt");
      e.RequestCursor = r.text("requestCursor");
      e.NextUpstreamCursor = r.text("nextUpstreamCursor");
      e.CompletenessUnknown = r.flag("completenessUnknown");
      const json::array* rows = r.list("results");
      if (!rows) return;
      e.Results.reserve(rows->size());
      for (const json::value& v : *rows) {
        const json::array* row = v.if_array();
        // The size is tested before the elements are indexed, and their kinds before they are
        // read. One bad row rejects the whole entry, not just that row.
        if (!row || row->size() != 3 || !(*row)[0].is_string() || !(*row)[1].is_int64() || !(*row)[2].is_int64()) {
          r.err = core::Error::New("invalid \"results\" row");
          return;
        }
        e.Results.push_back({std::string((*row)[0].get_string()), (*row)[1].get_int64(), (*row)[2].get_int64()});
      }
    });
  };
  c.expiresAt = [](const CachedSubdomainResult& e) { return e.ExpiresAt; };
  return c;
}

}  // namespace velloran::tools::research
