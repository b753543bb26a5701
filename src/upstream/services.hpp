// File: upstream/services.hpp
//
// The upstream service table: where each Velloran API service lives, how it
// is called and authenticated, and whether it may be retried.
//
//   const ServiceEndpoint* row = findService("whois_history");
//   auto url = buildServiceURL("whois_history", "https://www.velloranapi.com",
//                              "velloranapi.com");  // https://whois-history.velloranapi.com/api/v1
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace velloran::upstream {

// How a service takes the API key.
enum AuthMethod : int {
  kAuthQuery = 1,   // query parameter apiKey
  kAuthBearer = 2,  // header Authorization: Bearer <key>
  kAuthBody = 3,    // JSON body member "apiKey"
};

struct ServiceEndpoint {
  std::string_view Name;
  std::string_view Subdomain;  // host label under the API domain
  std::string_view Path;
  std::string_view Method;     // "GET" or "POST"
  int AuthMethod;
  bool OmitOutputFormat;       // never add outputFormat=json
  bool NonIdempotent;          // sent once, never retried
};

// findService(): the row of `name`, or nullptr.
const ServiceEndpoint* findService(std::string_view name);

// bulkAlternative(): the bulk tool that takes many inputs of `service` at
// once, or empty.
std::string_view bulkAlternative(std::string_view service);

// buildServiceURL(): the URL of `service`. When the base URL's host (port
// included) is exactly the default web host or `apiDomain`, the service's
// host label is put in front of `apiDomain`; any other host is kept. The
// path becomes the service's path; scheme, host and query are kept.
// Errors: "unknown service: %s", "invalid base URL: <URLError parse>".
core::Result<std::string> buildServiceURL(std::string_view service, std::string_view baseURL,
                                          std::string_view apiDomain);

// ServiceURLs: buildServiceURL of every service for one base URL and API
// domain, built once, with each URL's origin ("scheme://host[:port]"), so
// that a request parses no URL to learn where it goes.
class ServiceURLs {
 public:
  ServiceURLs(std::string_view baseURL, std::string_view apiDomain);

  struct Entry {
    core::Result<std::string> url;
    std::string origin;  // empty when `url` is an error
  };
  // ServiceURLs::of(): the entry of `row`, a row of the service table.
  const Entry& of(const ServiceEndpoint& row) const;

 private:
  std::vector<Entry> entries_;  // in the order of the table
};

}  // namespace velloran::upstream
