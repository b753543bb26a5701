// File: pagination/metadata.hpp
//
// Metadata: the "pagination" member of every paged result.
//
//   core::JsonWriter w(out);
//   w.beginObject().key("records")...;
//   w.key("pagination");
//   meta.write(w);  // {"total_count":250,"page_number":1,"limit":100,"has_more":true,"next_page_token":"..."}
#pragma once

#include <cstdint>
#include <string>

namespace velloran::core {
class JsonWriter;
}

namespace velloran::pagination {

struct Metadata {
  std::int64_t Total = 0;     // "total_count": rows the tool knows of for this query
  std::int64_t Page = 0;      // "page_number": 1-based number of this page
  std::int64_t Limit = 0;     // "limit": rows actually in this page
  bool HasMore = false;       // "has_more"
  std::string NextPageToken{};  // "next_page_token", left out when empty

  // Metadata::write(): the record as a JSON object, fields in this order.
  void write(core::JsonWriter& w) const;
};

}  // namespace velloran::pagination
