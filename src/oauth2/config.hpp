// File: oauth2/config.hpp
//
// What the OAuth2 facade is configured with, and the rules that decide which
// client may send an authorization code to which address.
//
//   auto clients = oauth2::ParseClientsJSON(R"({"cli":{"redirect_uris":["http://localhost/cb"]}})");
//   oauth2::Config cfg{.Enabled = true, .Issuer = "https://mcp.example.com", ...};
//   if (auto err = cfg.Validate()) ...;
//   cfg.IsRedirectURIAllowed("cli", "http://127.0.0.1:53121/cb");  // loopback: any port
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace velloran::oauth2 {

struct Client {
  std::vector<std::string> RedirectURIs;  // JSON "redirect_uris"
};

using ClientMap = std::map<std::string, Client>;

struct Config {
  bool Enabled = false;
  std::string Issuer;         // the facade's public base address
  std::string EncryptionKey;  // secret the token key derives from; never logged
  core::Duration AccessTokenTTL{};
  core::Duration RefreshTokenTTL{};
  core::Duration AuthCodeTTL{};
  bool OpenClients = false;   // any client id may use the facade; registration offered
  ClientMap Clients;          // pre-registered clients by id
  core::Duration RefreshRotationGrace{};  // 0 selects the default
  // How long the refresh tokens of one sign-in (a family) may go on being
  // rotated, counted from that sign-in; 0 selects the default, 30 days.
  core::Duration RefreshFamilyTTL{};

  // Config::Validate(): none for a disabled configuration; otherwise the first
  // failing check, in a fixed order.
  core::Error Validate() const;

  // Config::IsRedirectURIAllowed(): whether `clientId` may be redirected to
  // `redirectURI`: the format must be allowed; open clients accept any id;
  // otherwise the id must be registered and the URI must equal one of its
  // registered URIs or match one as a loopback address.
  bool IsRedirectURIAllowed(std::string_view clientId, std::string_view redirectURI) const;

  // Config::IsRedirectURIRegistered(): whether `redirectURI` (of an allowed
  // format) is one of the URIs registered for `clientId`, equal or matching
  // as a loopback address; open clients change nothing here.
  bool IsRedirectURIRegistered(std::string_view clientId, std::string_view redirectURI) const;
};

// ParseClientsJSON(): blank text gives no clients; otherwise one JSON object
// from client id to {"redirect_uris": [...]}. Errors read
// "parse oauth2 clients json: ...".
core::Result<ClientMap> ParseClientsJSON(std::string_view text);

// isRedirectURIFormatAllowed(): a redirect target a browser may be sent to:
// no fragment; plain http only to a loopback host; https with a host; other
// schemes unless denied (javascript, data, file, ...) when they have a host or
// an opaque part (native applications' own schemes).
bool isRedirectURIFormatAllowed(std::string_view uri);

// isLoopbackHost(): localhost, 127.0.0.0/8 (also IPv4-mapped) or ::1.
bool isLoopbackHost(std::string_view host);

// matchLoopbackRedirectURI(): both loopback, same scheme, path, query and
// fragment; a registered port that is empty or "0" accepts any requested port
// (but not none), otherwise the ports must be equal.
bool matchLoopbackRedirectURI(std::string_view registered, std::string_view requested);

}  // namespace velloran::oauth2
