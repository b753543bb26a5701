// File: http/client_metadata_fetch.hpp
//
// newClientMetadataFetcher: how the OAuth2 facade fetches a client's
// metadata document (oauth2/client_metadata.hpp). The address is any
// client's to choose, so the fetch goes through the screenshot tool's
// address guard: https only; the name resolved once, every address checked
// (no loopback, private, link-local or other internal address) and the
// connection pinned to the checked addresses, with a second check on the
// address each socket is opened for, so a name that changes its answer
// between the check and the connection gets nowhere. No redirect is
// followed, the exchange ends after kClientMetadataFetchTimeout, and a body
// over kMaxClientMetadataBytes is refused, never cut. No proxy from the
// environment is used.
//
//   auto fetcher = http::newClientMetadataFetcher({.testCAFile = opts.ClientMetadataTestCA});
//   auto doc = (*fetcher)->Fetch(ctx, "https://client.example/oauth/client.json");
//
// testCAFile (VELLORANAPI_OAUTH2_CIMD_TEST_CA), a test aid only: a PEM file
// of the one CA that the fetch trusts (instead of the system's), and leave for loopback
// origins (127.0.0.0/8, ::1, localhost), so tests serve documents over https
// on this machine. Other internal addresses stay refused.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "oauth2/client_metadata.hpp"

namespace velloran::tools {
class IPResolver;
}

namespace velloran::http {

inline constexpr std::chrono::seconds kClientMetadataFetchTimeout{5};

struct ClientMetadataFetchOptions {
  std::string testCAFile;  // non-empty: the test aid described above
  std::shared_ptr<tools::IPResolver> resolver;  // null: the system's
};

std::shared_ptr<oauth2::ClientMetadataFetcher> newClientMetadataFetcher(ClientMetadataFetchOptions options);

}  // namespace velloran::http
