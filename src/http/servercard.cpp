/*
 * Serves the favicon and the MCP server card as cacheable documents, and builds the card by
 * questioning the server through an in-process client. Bytes, tags and the gzip form are made
 * once, when a handler is created; requests only read them. Per request, servesCacheable settles
 * the method, the caching headers and a possible 304, and only then does the handler pick a body.
 */
#include <zlib.h>

#include <boost/json/parse.hpp>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/json_writer.hpp"
#include "core/strings.hpp"
#include "http/endpoints.hpp"
#include "http/middlewares.hpp"
#include "mcp/inprocess_client.hpp"
#include "mcp/server.hpp"

namespace velloran::http {

namespace {

// Stops a server that keeps returning a cursor. Pages 0 to 63 are fetched, so a list of exactly 64
// pages still succeeds.
constexpr int kMaxToolPages = 64;

// Derived from the content alone, so the tag survives a restart with the same bytes. It is weak
// because the card's plain and gzip forms share one tag.
std::string weakTag(std::string_view bytes) { return "W/\"" + core::sha256Hex(bytes) + "\""; }

// Only the prefix goes, the quotes stay: W/"ab" becomes "ab" with its quotes.
std::string_view stripWeak(std::string_view t) { return t.starts_with("W/") ? t.substr(2) : t; }

// servesCacheable(): the shared start of the icon and the card: any origin
// may read them; OPTIONS is a preflight, other methods than GET and HEAD get
// 405; then the caching headers, and 304 when the client has this version.
// True when the handler goes on to send the bytes.
bool servesCacheable(Exchange& ex, std::string_view contentType, std::string_view cacheControl,
                     const std::string& tag) {
  // Set before the method is judged, so that preflights, 405 and 304 answers carry it as well.
  ex.res.set(field::access_control_allow_origin, "*");
  switch (ex.req.method()) {
    case verb::options:
      ex.res.set(field::access_control_allow_methods, "GET, HEAD, OPTIONS");
      ex.res.set(field::access_control_allow_headers, "Content-Type, Accept");
      ex.res.set(field::access_control_max_age, "600");
      ex.res.result(status::no_content);
      return false;
    case verb::get:
    case verb::head: break;
    default: methodNotAllowed(ex.res, "GET, HEAD, OPTIONS"); return false;
  }
  // Set ahead of the tag comparison because a 304 has to carry the caching headers too.
  ex.res.set(field::content_type, contentType);
  ex.res.set(field::cache_control, cacheControl);
  ex.res.set(field::etag, tag);
  if (etagMatch(ex.header(field::if_none_match), tag)) {
    ex.res.result(status::not_modified);
    return false;
  }
  ex.res.result(status::ok);
  return true;
}

// gzipOf(): `data` gzip-compressed at the default level; empty on failure.
std::string gzipOf(std::string_view data) {
  z_stream z{};
  // 15 is the largest window, 32 KiB; adding 16 asks zlib for a gzip wrapper in place of its own.
  // The zeroed z_stream selects zlib's default allocators.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // deflateBound needs the initialised stream. A buffer of that size lets the single Z_FINISH call
  // below take the whole input.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const std::size_t n = z.total_out;
  deflateEnd(&z);
  // Only Z_STREAM_END means that all input and the gzip trailer were written; anything else would
  // leave a truncated body.
  if (rc != Z_STREAM_END) return {};
  out.resize(n);
  return out;
}

}  // namespace

// Compares weakly, ignoring W/ on both sides: the header "a", W/"b" matches the tag W/"b". The
// star counts only when it is the entire header.
bool etagMatch(std::string_view header, std::string_view tag) {
  if (header.empty()) return false;
  if (header == "*") return true;
  tag = stripWeak(tag);
  for (const std::string& c : core::split(header, ',')) {
    if (stripWeak(core::trimSpace(c)) == tag) return true;
  }
  return false;
}

bool acceptsGzip(std::string_view header) {
  // -1 means not mentioned, which differs from a weight of 0, a refusal. For "gzip;q=0, *" gzip is
  // 0 and the answer is no; for "br, *;q=0.5" gzip stays -1 and the wildcard gives yes. An empty
  // header gives no.
  double gzip = -1, wildcard = -1;
  for (const std::string& element : core::split(header, ',')) {
    const std::vector<std::string> parts = core::split(element, ';');
    const std::string coding = core::toLowerAscii(core::trimSpace(parts[0]));
    if (coding != "gzip" && coding != "*") continue;
    double weight = 1;
    for (std::size_t i = 1; i < parts.size(); ++i) {
      std::string p;
      // Drops inner blanks as well, so "q = 0.5" reads as "q=0.5".
      for (char c : parts[i]) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') p.push_back(c);
      }
      p = core::toLowerAscii(p);
      if (!p.starts_with("q=")) continue;
      char* end = nullptr;
      const std::string num = p.substr(2);
      const double q = std::strtod(num.c_str(), &end);
      // The number must fill the whole value and not be negative; otherwise, as with "q=0.5x", the
      // weight stays as it was, 1 by default.
      if (!num.empty() && end == num.c_str() + num.size() && q >= 0) weight = q;
    }
    (coding == "gzip" ? gzip : wildcard) = weight;
  }
  if (gzip >= 0) return gzip > 0;  // mentioned
  return wildcard > 0;
}

Handler faviconHandler() {
  const std::string tag = weakTag(faviconBytes());
  return [tag](Exchange& ex) {
    if (!servesCacheable(ex, "image/vnd.microsoft.icon", "public, max-age=86400", tag)) return;
    ex.res.body() = std::string(faviconBytes());  // HEAD: the server sends the length only
  };
}

Handler serverCardHandler(std::string cardJson) {
  // Shared and const: copies of the handler refer to the same bytes, and the I/O threads can read
  // them without a lock.
  auto card = std::make_shared<const std::string>(std::move(cardJson));
  auto gz = std::make_shared<const std::string>(gzipOf(*card));
  const std::string tag = weakTag(*card);
  return [card, gz, tag](Exchange& ex) {
    // Comes before servesCacheable so that a 304 has it too; without it a cache could hand the
    // gzip form to a client that cannot read it.
    if (ex.req.method() == verb::get || ex.req.method() == verb::head) ex.res.set(field::vary, "Accept-Encoding");
    if (!servesCacheable(ex, "application/json", "public, max-age=300", tag)) return;
    // An empty gz means compression failed at start-up; the plain card is then sent to everyone.
    if (!gz->empty() && acceptsGzip(ex.header(field::accept_encoding))) {
      ex.res.set(field::content_encoding, "gzip");
      ex.res.body() = *gz;
    } else {
      ex.res.body() = *card;
    }
  };
}

core::Result<std::string> buildServerCard(const core::Context& ctx, std::shared_ptr<const mcp::Server> server,
                                          bool oauth2Enabled, std::string_view documentationURL) {
  mcp::InProcessClient client(std::move(server));
  // Closes the client on each return path below, errors included. Declared after the client, it is
  // destroyed first, while its reference is still valid.
  struct Closer {
    mcp::InProcessClient& c;
    ~Closer() { c.close(); }
  } closer{client};
  if (auto err = client.start()) return core::Wrap("start in-process MCP client", err);
  auto init = client.initialize(ctx, "2025-11-25", {"server-card-generator", "internal", true});
  if (!init) return core::Wrap("initialize in-process MCP client", init.error());

  std::vector<boost::json::object> tools;
  // A server that does not announce tools is not asked for them, and the card lists none.
  if (init->capabilities.contains("tools")) {
    std::string cursor;
    for (int page = 0;; ++page) {
      if (page >= kMaxToolPages)
        return core::Error::New("tools/list pagination did not terminate after " + std::to_string(kMaxToolPages) +
                                " pages");
      auto listed = client.listTools(ctx, cursor);
      if (!listed) return core::Wrap("list tools for server card", listed.error());
      for (auto& t : listed->tools) tools.push_back(std::move(t));
      cursor = std::move(listed->nextCursor);
      if (cursor.empty()) break;
    }
  }

  std::vector<boost::json::object> resources;
  if (init->capabilities.contains("resources")) {
    auto listed = client.listResources(ctx);
    if (!listed) return core::Wrap("list resources for server card", listed.error());
    resources = std::move(*listed);
  }

  // Each byte written here feeds the ETag, so even a changed key order makes clients fetch the
  // card again.
  std::string out;
  core::JsonWriter w(out);
  w.beginObject().key("version").string("1.0").key("protocolVersion").string(init->protocolVersion);
  w.key("serverInfo").beginObject().key("name").string(init->serverName).key("version").string(init->serverVersion).endObject();
  // The count is that of the tools just listed: 12 tools give "12 WHOIS, DNS, ...".
  w.key("description")
      .string(std::to_string(tools.size()) +
              " WHOIS, DNS, IP, threat intelligence, email, and bulk tools for AI agents via Velloran API.");
  if (!documentationURL.empty()) w.key("documentationUrl").string(documentationURL);
  w.key("transport").beginObject().key("type").string("streamable-http").key("endpoint").string("/mcp").endObject();
  w.key("capabilities").value(init->capabilities);
  // Fixed to true, which fits hosted mode, the only mode in which buildHandler asks for a card.
  w.key("authentication").beginObject().key("required").boolean(true).key("schemes").beginArray().string("bearer");
  if (oauth2Enabled) w.string("oauth2");
  w.endArray().endObject();
  w.key("tools").beginArray();
  for (const auto& t : tools) w.value(t);
  w.endArray();
  w.key("resources").beginArray();
  for (const auto& r : resources) w.value(r);
  // Prompts are not queried; the list is always empty.
  w.endArray().key("prompts").beginArray().endArray();
  w.endObject();
  return out;
}

}  // namespace velloran::http
