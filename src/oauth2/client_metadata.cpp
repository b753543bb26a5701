/*
 * Decides whether a client id URL is acceptable, turns the fetched JSON into a ClientMetadata and
 * keeps it for a bounded time. Get() joins the pieces: it checks the URL, looks in the cache,
 * fetches without the lock, validates, then stores for the time cacheLifetime() gives. The map and
 * the usage list hold the same keys and change together under mu_.
 */
#include "oauth2/client_metadata.hpp"

#include <charconv>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "core/json_decode.hpp"
#include "core/strings.hpp"
#include "core/url.hpp"
#include "core/utf8.hpp"
#include "oauth2/config.hpp"
#include "oauth2/form.hpp"
#include "oauth2/http_util.hpp"
#include "oauth2/server.hpp"

namespace velloran::oauth2 {

namespace {

core::Error documentRefused(std::string why) { return core::Error::New("client metadata document: " + std::move(why)); }

// mediaTypeIsJSON(): "application/json", parameters and letter case aside.
bool mediaTypeIsJSON(std::string_view contentType) {
  const std::size_t semi = contentType.find(';');
  // Without a semicolon, semi is npos and substr takes the whole text.
  return core::equalsIgnoreCaseAscii(core::trimSpace(contentType.substr(0, semi)), "application/json");
}

}  // namespace

bool ClientMetadata::allowsRedirect(std::string_view redirectURI) const {
  if (!isRedirectURIFormatAllowed(redirectURI)) return false;
  const std::string_view requested = core::trimSpace(redirectURI);
  for (const std::string& uri : RedirectURIs) {
    if (uri == requested || matchLoopbackRedirectURI(uri, requested)) return true;
  }
  return false;
}

bool isClientMetadataURL(std::string_view clientId) {
  auto u = core::parseURL(clientId);
  return u && u->scheme == "https";
}

core::Error checkClientMetadataURL(std::string_view url) {
  auto u = core::parseURL(url);
  if (!u || u->scheme != "https") return documentRefused("the client id is not an https URL");
  if (u->host.empty()) return documentRefused("the client id URL has no host");
  // An '@' is refused anywhere in the URL, even in a path such as /@team/app.json.
  if (!u->userinfo.empty() || url.find('@') != std::string_view::npos) {
    return documentRefused("the client id URL carries user information");
  }
  if (u->hasFragment) return documentRefused("the client id URL has a fragment");
  if (u->path.empty() || u->path == "/") return documentRefused("the client id URL has no path");
  for (const std::string& segment : core::split(u->path, '/')) {
    const std::string lower = core::toLowerAscii(segment);
    // Percent-encoded dots count as dots: /a/%2E%2E/b is refused, while a segment such as a..b
    // passes, since the whole segment is compared.
    if (lower == "." || lower == ".." || lower == "%2e" || lower == "%2e%2e" || lower == ".%2e" || lower == "%2e.") {
      return documentRefused("the client id URL has a dot segment in its path");
    }
  }
  return {};
}

core::Result<ClientMetadata> validateClientMetadata(std::string_view url, const FetchedDocument& doc) {
  if (core::Error err = checkClientMetadataURL(url)) return err;
  if (!mediaTypeIsJSON(doc.contentType)) return documentRefused("not served as application/json");
  if (doc.body.size() > kMaxClientMetadataBytes) {
    return documentRefused(fmt::format("larger than {} bytes", kMaxClientMetadataBytes));
  }
  auto parsed = core::decodeJson(doc.body);
  if (!parsed) return documentRefused("not valid JSON");
  if (!parsed->is_object()) return documentRefused("not a JSON object");
  const boost::json::object& o = parsed->get_object();
  // Yields null for an absent key, for a value that is not a string, and for one that
  // isExactNumber() reports as a number although it is held as a string.
  const auto text = [&](std::string_view key) -> const boost::json::string* {
    const auto* v = o.if_contains(key);
    return v && v->is_string() && !core::isExactNumber(*v) ? &v->get_string() : nullptr;
  };

  ClientMetadata out;
  const auto* id = text("client_id");
  if (id == nullptr) return documentRefused("client_id is missing");
  // Nothing is normalised: a different letter case or an extra trailing slash is enough for a
  // refusal.
  if (std::string_view(*id) != url) return documentRefused("client_id does not equal the URL it was fetched from");
  out.ClientID = std::string(url);

  const auto* uris = o.if_contains("redirect_uris");
  if (uris == nullptr || !uris->is_array() || uris->get_array().empty()) {
    return documentRefused("redirect_uris must be a non-empty list");
  }
  if (uris->get_array().size() > kMaxClientMetadataRedirects) {
    return documentRefused(fmt::format("redirect_uris has more than {} entries", kMaxClientMetadataRedirects));
  }
  for (const auto& item : uris->get_array()) {
    // One bad entry refuses the whole document. The length is measured before trimming.
    if (!item.is_string() || core::isExactNumber(item) || item.get_string().size() > kMaxRegistrationText ||
        !isRedirectURIFormatAllowed(item.get_string())) {
      return documentRefused("redirect_uris holds an address that is not allowed");
    }
    // Stored trimmed, as allowsRedirect() compares it with a trimmed address.
    out.RedirectURIs.emplace_back(core::trimSpace(item.get_string()));
  }

  // A public client: a document is public, so it can hold no secret.
  if (o.contains("client_secret") || o.contains("client_secret_expires_at")) {
    return documentRefused("a document must not carry a client secret");
  }
  // A null counts as absent; any other value must be the string none.
  if (const auto* method = o.if_contains("token_endpoint_auth_method"); method && !method->is_null()) {
    const auto* m = text("token_endpoint_auth_method");
    if (m == nullptr || *m != "none") return documentRefused("only token_endpoint_auth_method none is supported");
  }
  if (const auto* name = o.if_contains("client_name"); name && !name->is_null()) {
    const auto* n = text("client_name");
    if (n == nullptr) return documentRefused("client_name is not text");
    // Repaired before it is cut, since a repair afterwards could lengthen the name past the limit.
    const std::string valid = core::toValidUtf8(core::trimSpace(*n));
    out.ClientName = std::string(core::utf8Prefix(valid, kMaxClientNameBytes));
  }
  return out;
}

// A no-store or no-cache anywhere in the list wins, even after a max-age; of several max-age
// values the first usable one counts. max-age=10 gives one minute, max-age=172800 gives 24 hours,
// and max-age=0 is still kept for one minute.
core::Duration cacheLifetime(std::string_view cacheControl) {
  std::optional<long long> maxAge;
  for (const std::string& piece : core::split(cacheControl, ',')) {
    const std::string directive = core::toLowerAscii(core::trimSpace(piece));
    if (directive == "no-store" || directive == "no-cache") return core::Duration::zero();
    if (!directive.starts_with("max-age=")) continue;
    std::string_view v = std::string_view(directive).substr(8);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    long long n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // A number too large for long long is taken as a very long age, not as an unusable one, so it
    // ends at the ceiling.
    if (ec == std::errc::result_out_of_range) n = std::numeric_limits<long long>::max();
    else if (ec != std::errc() || end != v.data() + v.size() || n < 0) continue;
    if (!maxAge) maxAge = n;
  }
  if (!maxAge) return kClientMetadataDefaultAge;
  const long long ceiling = std::chrono::duration_cast<std::chrono::seconds>(kClientMetadataMaxAge).count();
  // The cut to the ceiling is done in seconds, before the conversion to core::Duration, where a
  // huge count could overflow a finer unit.
  return std::clamp<core::Duration>(std::chrono::seconds(std::min(*maxAge, ceiling)), kClientMetadataMinAge,
                                    kClientMetadataMaxAge);
}

// The query is tried first, and the body is read only for a POST whose query names no such client.
bool requestNamesClientMetadata(const core::HandlerRequest& req) {
  const Values query = parseQueryLenient(req.rawQuery());
  if (isClientMetadataURL(core::trimSpace(firstValue(query, "client_id")))) return true;
  if (req.method != "POST") return false;
  auto form = readFormBody(req);
  return form && isClientMetadataURL(core::trimSpace(firstValue(*form, "client_id")));
}

// A capacity of 0 becomes 1, because the eviction loop in Get() would otherwise call back() on an
// empty list. The clock is held by reference and must outlive this object.
ClientMetadataDocuments::ClientMetadataDocuments(std::shared_ptr<ClientMetadataFetcher> fetcher,
                                                 const core::Clock& clock, std::size_t capacity)
    : fetcher_(std::move(fetcher)), clock_(clock), capacity_(std::max<std::size_t>(capacity, 1)) {}

// Expired entries still count until Get() next asks for them or eviction reaches them.
std::size_t ClientMetadataDocuments::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

core::Result<ClientMetadata> ClientMetadataDocuments::Get(const core::Context& ctx, std::string_view url) {
  if (core::Error err = checkClientMetadataURL(url)) return err;
  const std::string key(url);
  {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      if (clock_.now() < it->second.expires) {
        // splice moves the node without invalidating the iterator stored in the entry.
        order_.splice(order_.begin(), order_, it->second.order);
        return it->second.doc;
      }
      order_.erase(it->second.order);
      entries_.erase(it);
    }
  }
  // Two requests for one URL may both fetch; the later one to store replaces the entry. Failures
  // return before the store, so the next request fetches again.
  auto fetched = fetcher_->Fetch(ctx, url);
  if (!fetched) return core::Wrap("client metadata document could not be fetched", fetched.error());
  auto doc = validateClientMetadata(url, *fetched);
  if (!doc) return doc.error();
  const core::Duration keep = cacheLifetime(fetched->cacheControl);
  if (keep <= core::Duration::zero()) return doc;
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) {  // fetched meanwhile by another request
    order_.erase(it->second.order);
    entries_.erase(it);
  }
  while (entries_.size() >= capacity_) {
    // The map entry goes first, since order_.back() is the key it is looked up by.
    entries_.erase(order_.back());
    order_.pop_back();
  }
  order_.push_front(key);
  entries_.emplace(key, Entry{*doc, clock_.now() + std::chrono::duration_cast<core::WallTime::duration>(keep),
                              order_.begin()});
  return doc;
}

}  // namespace velloran::oauth2
