/*
 * Holds one table that ties tool names to embedded HTML pages, and turns its rows into MCP
 * resources and `_meta` entries. The table is built on the first call of views() and not changed
 * afterwards, so views() and viewFor() hand out references into it. resourceOf() copies a row into
 * a resource, while linkView() writes just its URI into a tool definition; a host can match the
 * two because both take the URI from the same row.
 */
#include "ui/views.hpp"

#include <algorithm>

#include "ui/embedded.hpp"

namespace velloran::ui {

namespace json = boost::json;

namespace {

std::string_view htmlOf(std::string_view file) {
  for (const EmbeddedFile& f : embeddedViews()) {
    if (f.file == file) return f.text;
  }
  return {};  // the build embeds every file named below
}

// The rows leave `html` empty and the loop at the end fills it by file name. A name that differs
// from the embedded one gives an empty page, not an error.
std::vector<View> makeViews() {
  std::vector<View> v{
      {"ui://velloranapi/whois-history.html", "whois-history.html", "whois-history", "WHOIS history timeline",
       "Registrant, registrar and name-server changes of a domain on a time axis; fetches further pages on request.",
       {"whois_history"}, {}},
      {"ui://velloranapi/dns-history.html", "dns-history.html", "dns-history", "DNS history",
       "The addresses a domain pointed to, or the domains an address served, over time.", {"dns_history"}, {}},
      {"ui://velloranapi/bulk-results.html", "bulk-results.html", "bulk-results", "Bulk results table",
       "A sortable, filterable table of bulk rows with counts by status, a CSV download, and the progress of a "
       "running job.",
       {"bulk_whois", "bulk_dns_lookup", "bulk_subdomain_lookup", "bulk_ip_geolocation", "bulk_email_verification",
        "bulk_vpn_proxy_detection", "bulk_job_status", "bulk_job_results"},
       {}},
      {"ui://velloranapi/screenshot.html", "screenshot.html", "screenshot", "Website screenshot",
       "The captured page at its size, zoomable.", {"website_screenshot"}, {}},
      {"ui://velloranapi/reputation.html", "reputation.html", "reputation", "Domain reputation",
       "The reputation score as a gauge, and the tests with their warnings.", {"domain_reputation"}, {}},
  };
  for (View& view : v) view.html = htmlOf(view.file);
  return v;
}

json::array none() { return json::array(); }

}  // namespace

const std::vector<View>& views() {
  static const std::vector<View> all = makeViews();
  return all;
}

// The match is exact, and a tool listed by two views would get the earlier one. The pointer stays
// valid because the table is static and never resized.
const View* viewFor(std::string_view toolName) {
  for (const View& v : views()) {
    if (std::find(v.tools.begin(), v.tools.end(), toolName) != v.tools.end()) return &v;
  }
  return nullptr;
}

mcp::Resource resourceOf(const View& view) {
  mcp::Resource r;
  r.uri = std::string(view.uri);
  r.name = std::string(view.name);
  r.title = std::string(view.title);
  r.description = std::string(view.description);
  r.mimeType = std::string(kViewMimeType);
  r.text = std::string(view.html);
  json::object csp{{"connectDomains", none()},
                   {"resourceDomains", none()},
                   {"frameDomains", none()},
                   {"baseUriDomains", none()}};
  r.meta["ui"] = json::object{{"csp", std::move(csp)}, {"prefersBorder", true}};
  return r;
}

// An existing `ui` object keeps its other keys; a missing or non-object value is replaced first,
// because get_object() requires an object.
void linkView(json::object& meta, const View& view) {
  json::value& ui = meta["ui"];
  if (!ui.is_object()) ui = json::object();
  ui.get_object()["resourceUri"] = view.uri;
  meta["ui/resourceUri"] = view.uri;
}

json::object extensionSettings() { return json::object{{"mimeTypes", json::array{kViewMimeType}}}; }

}  // namespace velloran::ui
