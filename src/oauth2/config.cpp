/*
 * Decides whether the OAuth2 settings are usable and which redirect addresses a client may receive
 * a code at. ParseClientsJSON turns JSON text into the client map, Validate checks that map with
 * the other settings, and the two redirect queries read it for a single request. Validation and
 * both queries share isRedirectURIFormatAllowed, so a URI whose format is refused at configuration
 * time is refused at request time too. Nothing here changes a Config, and the queries do not check
 * that Validate was called first.
 */
#include "oauth2/config.hpp"

#include <arpa/inet.h>

#include <array>
#include <boost/json/parse.hpp>

#include "core/strings.hpp"
#include "core/text_format.hpp"
#include "core/url.hpp"

namespace velloran::oauth2 {

namespace {

// Compared by exact equality with the parsed scheme, and reached only by schemes other than http
// and https, which have returned by then.
constexpr std::array<std::string_view, 13> kDeniedSchemes{
    "javascript", "vbscript", "data",      "file",       "blob",  "filesystem", "about",
    "view-source", "livescript", "mocha", "jar", "mhtml", "ms-its"};

// parseRequestURI(): an absolute address or an absolute path.
core::Error parseRequestURI(std::string_view text) {
  auto u = core::parseURL(text);
  if (!u) return core::Wrap("parse " + core::quote(text), u.error());
  const bool absolute = !u->scheme.empty();
  const bool absolutePath = text.starts_with('/') && !u->hasFragment;
  if (absolute || absolutePath) return {};
  return core::Error::New("parse " + core::quote(text) + ": invalid URI for request");
}

}  // namespace

core::Error Config::Validate() const {
  if (!Enabled) return {};
  if (core::isBlank(Issuer)) return core::Error::New("oauth2 issuer is required when oauth2 is enabled");
  if (auto err = parseRequestURI(Issuer)) return core::Wrap("invalid oauth2 issuer URL", err);
  // Counted in bytes after trimming, because NewCodec derives its keys from the trimmed secret: 30
  // characters padded with five blanks count as 30 and fail.
  if (core::trimSpace(EncryptionKey).size() < 32) {
    return core::Error::New("oauth2 encryption key must be at least 32 characters for adequate security");
  }
  // Zero is an error for these three lifetimes, unlike the grace and family settings below, where
  // zero selects a default and only a negative value fails.
  if (AccessTokenTTL <= core::Duration::zero()) {
    return core::Error::New("oauth2 access token ttl must be greater than 0");
  }
  if (RefreshTokenTTL <= core::Duration::zero()) {
    return core::Error::New("oauth2 refresh token ttl must be greater than 0");
  }
  if (AuthCodeTTL <= core::Duration::zero()) {
    return core::Error::New("oauth2 authorization code ttl must be greater than 0");
  }
  if (RefreshRotationGrace < core::Duration::zero()) {
    return core::Error::New("oauth2 refresh rotation grace must not be negative");
  }
  if (RefreshFamilyTTL < core::Duration::zero()) {
    return core::Error::New("oauth2 session ttl must not be negative");
  }
  // Zero is left out because it stands for the default rather than a length. Equality fails as
  // well: a grace of 60 s with a refresh ttl of 60 s is refused.
  if (RefreshRotationGrace > core::Duration::zero() && RefreshRotationGrace >= RefreshTokenTTL) {
    return core::Error::New("oauth2 refresh rotation grace must be shorter than the refresh token ttl");
  }
  // Open clients may leave the map empty, but entries that are present still go through the loop
  // below.
  if (!OpenClients && Clients.empty()) {
    return core::Error::New("oauth2 clients are required; configure at least one pre-registered client");
  }
  // The map is ordered by id, so with several bad clients the one reported is the same on every
  // run.
  for (const auto& [id, client] : Clients) {
    if (core::isBlank(id)) return core::Error::New("oauth2 client id cannot be empty");
    if (client.RedirectURIs.empty()) {
      return core::Error::New("oauth2 client " + core::quote(id) + " must define at least one redirect URI");
    }
    for (const std::string& uri : client.RedirectURIs) {
      const std::string_view trimmed = core::trimSpace(uri);
      if (!isRedirectURIFormatAllowed(trimmed)) {
        return core::Error::New("oauth2 client " + core::quote(id) +
                                " has invalid or disallowed redirect URI " + core::quote(uri));
      }
      auto parsed = core::parseURL(trimmed);
      if (parsed && parsed->scheme.empty()) parsed = core::Error::New("not an absolute URI");
      if (!parsed) {
        return core::Wrap("oauth2 client " + core::quote(id) + " has invalid redirect URI " +
                              core::quote(uri),
                          core::Wrap("parse " + core::quote(trimmed), parsed.error()));
      }
    }
  }
  return {};
}

bool Config::IsRedirectURIAllowed(std::string_view clientId, std::string_view redirectURI) const {
  // Checked before OpenClients is consulted, so accepting any client id does not mean accepting
  // any address.
  if (!isRedirectURIFormatAllowed(redirectURI)) return false;
  return OpenClients || IsRedirectURIRegistered(clientId, redirectURI);
}

bool Config::IsRedirectURIRegistered(std::string_view clientId, std::string_view redirectURI) const {
  if (!isRedirectURIFormatAllowed(redirectURI)) return false;
  const auto it = Clients.find(std::string(clientId));
  if (it == Clients.end()) return false;
  const std::string_view requested = core::trimSpace(redirectURI);
  for (const std::string& uri : it->second.RedirectURIs) {
    const std::string_view registered = core::trimSpace(uri);
    // Plain equality comes first because the loopback match alone would miss some identical pairs,
    // such as a loopback URI without a port compared with itself.
    if (registered == requested || matchLoopbackRedirectURI(registered, requested)) return true;
  }
  return false;
}

core::Result<ClientMap> ParseClientsJSON(std::string_view text) {
  ClientMap out;
  if (core::isBlank(text)) return out;
  auto fail = [](std::string why) {
    return core::Error::New("parse oauth2 clients json: " + std::move(why));
  };
  // With an error_code the parser reports bad syntax through ec instead of throwing, so it can be
  // returned as an ordinary error.
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(text, ec);
  if (ec) return fail(ec.message());
  if (!doc.is_object()) return fail("json: cannot unmarshal " + std::string(to_string(doc.kind())) +
                                    " into a map of clients");
  for (const auto& kv : doc.get_object()) {
    Client client;
    const boost::json::value& v = kv.value();
    if (v.is_object()) {
      // A missing or null list leaves the client without URIs. That is no error here; Validate
      // refuses such a client when the configuration is enabled.
      if (const auto* uris = v.get_object().if_contains("redirect_uris"); uris && !uris->is_null()) {
        if (!uris->is_array()) {
          return fail("json: cannot unmarshal " + std::string(to_string(uris->kind())) +
                      " into field redirect_uris of type []string");
        }
        for (const auto& u : uris->get_array()) {
          if (!u.is_string()) {
            return fail("json: cannot unmarshal " + std::string(to_string(u.kind())) +
                        " into field redirect_uris of type string");
          }
          client.RedirectURIs.emplace_back(u.get_string());
        }
      }
    } else if (!v.is_null()) {
      // A null client is let through and stored with an empty URI list; other non-object values
      // end the whole parse, and no partial map is returned.
      return fail("json: cannot unmarshal " + std::string(to_string(v.kind())) +
                  " into a client of type object");
    }
    out[std::string(kv.key())] = std::move(client);
  }
  return out;
}

bool isRedirectURIFormatAllowed(std::string_view uri) {
  const auto u = core::parseURL(core::trimSpace(uri));
  if (!u) return false;
  if (core::isBlank(u->scheme)) return false;
  if (u->hasFragment) return false;
  if (u->scheme == "http") return isLoopbackHost(u->host);
  if (u->scheme == "https") return !u->host.empty();
  // Schemes left at this point belong to applications or to the denied list, which has to be
  // consulted before the two shape tests below, since "javascript:x" would pass the second one.
  for (std::string_view denied : kDeniedSchemes) {
    if (u->scheme == denied) return false;
  }
  if (u->hasAuthority && !u->hostAndPort().empty()) return true;
  // An opaque part: scheme:rest, with rest not starting with a slash.
  return !u->hasAuthority && !u->path.empty() && u->path.front() != '/';
}

bool isLoopbackHost(std::string_view host) {
  const std::string h = core::toLowerAscii(core::trimSpace(host));
  if (h == "localhost" || h == "127.0.0.1" || h == "::1") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

bool matchLoopbackRedirectURI(std::string_view registered, std::string_view requested) {
  const auto reg = core::parseURL(registered);
  const auto req = core::parseURL(requested);
  if (!reg || !req) return false;
  if (!isLoopbackHost(reg->host) || !isLoopbackHost(req->host)) return false;
  if (reg->scheme != req->scheme || reg->path != req->path) return false;
  // The flags are compared beside the text so that "/cb" and "/cb?", both with an empty query,
  // stay different.
  if (reg->hasQuery != req->hasQuery || reg->query != req->query) return false;
  if (reg->hasFragment != req->hasFragment || reg->fragment != req->fragment) return false;
  if (reg->portText.empty() || reg->portText == "0") return !req->portText.empty();
  return reg->portText == req->portText;
}

}  // namespace velloran::oauth2
