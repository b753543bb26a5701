// File: oauth2/client_metadata.hpp
//
// Client ID metadata documents: a client whose `client_id` is an https URL
// publishes, at that URL, a JSON document that names it ("client_id", which
// must be the URL itself), the redirect addresses it may receive codes at
// ("redirect_uris") and the name it gives itself ("client_name"). The facade
// fetches the document when such a client asks for the authorization page,
// and the document, not the request, decides where the code may go.
//
//   ClientMetadataDocuments docs(fetcher, clock);
//   if (isClientMetadataURL(clientId)) {
//     auto doc = docs.Get(ctx, clientId);            // cached, or fetched now
//     if (!doc) ...;                                  // the error page, never a redirect
//     if (!doc->allowsRedirect(redirectURI)) ...;
//   }
//
// This folder only reads and keeps documents; the fetch itself (network,
// address guard, size and time limits) is a ClientMetadataFetcher that the
// HTTP layer supplies.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/handler_message.hpp"

namespace velloran::oauth2 {

// The bounds of a document: its bytes (a larger one is refused, never cut),
// the entries of its redirect list, the documents kept, and how long one is
// kept: its max-age, held between the floor and the ceiling; five minutes
// when it says nothing.
inline constexpr std::size_t kMaxClientMetadataBytes = 64 << 10;
inline constexpr std::size_t kMaxClientMetadataRedirects = 20;
inline constexpr std::size_t kClientMetadataCacheEntries = 256;
inline constexpr core::Duration kClientMetadataMinAge = std::chrono::minutes(1);
inline constexpr core::Duration kClientMetadataMaxAge = std::chrono::hours(24);
inline constexpr core::Duration kClientMetadataDefaultAge = std::chrono::minutes(5);
// The bytes of the client's name that the page shows.
inline constexpr std::size_t kMaxClientNameBytes = 200;

// FetchedDocument: what the fetch brought back (a 200 answer).
struct FetchedDocument {
  std::string body;
  std::string contentType;   // the Content-Type header, as sent
  std::string cacheControl;  // the Cache-Control header, as sent ("" when absent)
};

// ClientMetadataFetcher: fetches the document at an https URL. An error says
// why it could not be had (refused address, too large, a redirect, time-out
// ...). Safe for concurrent calls.
class ClientMetadataFetcher {
 public:
  virtual ~ClientMetadataFetcher() = default;
  virtual core::Result<FetchedDocument> Fetch(const core::Context& ctx, std::string_view url) = 0;
};

// ClientMetadata: a document that passed validateClientMetadata.
struct ClientMetadata {
  std::string ClientID;                   // the URL it was fetched from
  std::vector<std::string> RedirectURIs;  // "redirect_uris"
  std::string ClientName;                 // "client_name", cut to kMaxClientNameBytes; may be empty

  // ClientMetadata::allowsRedirect(): `redirectURI` (of an allowed format)
  // equals one of the document's addresses, or matches one as a loopback
  // address (any port when the document names none).
  bool allowsRedirect(std::string_view redirectURI) const;
};

// isClientMetadataURL(): whether a client id names a metadata document: it
// reads as a URL with the https scheme. Whether it is a valid one is
// checkClientMetadataURL's question.
bool isClientMetadataURL(std::string_view clientId);

// checkClientMetadataURL(): none when `url` may name a document: https, a
// host, a path other than "/", no user information, no fragment, no "." or
// ".." path segments.
core::Error checkClientMetadataURL(std::string_view url);

// validateClientMetadata(): the document fetched from `url`: the URL passes
// checkClientMetadataURL, the body is JSON of type application/json, one
// object, whose "client_id" equals `url` byte for byte, whose
// "redirect_uris" is a non-empty list (at most kMaxClientMetadataRedirects)
// of addresses of an allowed format, which claims no client secret and no
// token endpoint authentication other than "none", and whose "client_name",
// when present, is text.
core::Result<ClientMetadata> validateClientMetadata(std::string_view url, const FetchedDocument& doc);

// cacheLifetime(): how long a document with this Cache-Control may be kept:
// zero for no-store or no-cache (not kept); max-age held between the floor
// and the ceiling; the default without a usable max-age.
core::Duration cacheLifetime(std::string_view cacheControl);

// requestNamesClientMetadata(): whether an authorization request (the page
// or its form) carries a client id that names a metadata document, so that
// answering it may fetch one.
bool requestNamesClientMetadata(const core::HandlerRequest& req);

// ClientMetadataDocuments: the documents, fetched through the fetcher and
// kept (at most kClientMetadataCacheEntries, the least recently used going
// first) for as long as cacheLifetime allows. Safe from any thread; the
// lock is never held across a fetch.
class ClientMetadataDocuments {
 public:
  ClientMetadataDocuments(std::shared_ptr<ClientMetadataFetcher> fetcher, const core::Clock& clock,
                          std::size_t capacity = kClientMetadataCacheEntries);

  // ClientMetadataDocuments::Get(): the valid document of `url`, from the
  // cache or fetched now; the error says why there is none.
  core::Result<ClientMetadata> Get(const core::Context& ctx, std::string_view url);

  std::size_t size() const;  // documents kept now

 private:
  struct Entry {
    ClientMetadata doc;
    core::WallTime expires;
    std::list<std::string>::iterator order;
  };

  std::shared_ptr<ClientMetadataFetcher> fetcher_;
  const core::Clock& clock_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::list<std::string> order_;  // most recently used first
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace velloran::oauth2
