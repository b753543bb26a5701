// File: sim/services.hpp
//
// The table of the Velloran API services the stand-in answers for, and the
// routing of an incoming request onto one of them: by the first label of the
// Host header (the service's host label) plus path and method, or, for hosts
// without a known label (127.0.0.1:PORT, sim.localhost:PORT), by path and
// method alone where only one service lives there.
//
//   RouteResult r = route("whois-history.sim.localhost:8080", "POST", "/api/v1");
//   r.service->name;  // "whois_history"
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace velloran::sim {

// How a service expects the API key.
enum class Auth { Query = 1, Bearer = 2, Body = 3 };

struct ServiceRow {
  std::string_view name;   // "whois_history"
  std::string_view label;  // host label, "whois-history"
  std::string_view path;   // "/api/v1"
  std::string_view method; // "GET" or "POST"
  Auth auth;
  bool omitOutputFormat;   // the client sends no outputFormat to this service
};

// services(): the 34 rows, in a fixed order.
std::span<const ServiceRow> services();

// findService(): the row named `name`, or nullptr.
const ServiceRow* findService(std::string_view name);

// hostLabel(): the first label of a Host header value, lower-cased, without
// the port ("" for IP literals and names without a dot).
std::string hostLabel(std::string_view host);

// isKnownLabel(): whether any service lives under `label`.
bool isKnownLabel(std::string_view label);

struct RouteResult {
  const ServiceRow* service = nullptr;  // set on success
  unsigned status = 0;                  // 404 or 405 on failure
  std::string message;                  // why, for the error body
  std::string allow;                    // the Allow header of a 405
};

// route(): the service a request is meant for. Two services share the
// reverse-whois row (basic and advanced search); route() returns the basic
// one and the caller tells them apart by the body.
RouteResult route(std::string_view host, std::string_view method, std::string_view path);

}  // namespace velloran::sim
