/*
 * Writes a page's position and size as one JSON object into the caller's writer, leaving out an
 * empty next-page token.
 */
#include "pagination/metadata.hpp"

#include "core/json_writer.hpp"

namespace velloran::pagination {

void Metadata::write(core::JsonWriter& w) const {
  w.beginObject();
  w.key("total_count").number(Total);
  w.key("page_number").number(Page);
  w.key("limit").number(Limit);
  w.key("has_more").boolean(HasMore);
  if (!NextPageToken.empty()) w.key("next_page_token").string(NextPageToken);
  w.endObject();
}

}  // namespace velloran::pagination
