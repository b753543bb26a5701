// File: oauth2/http_util.hpp
//
// Small pieces the facade's handlers share: JSON and plain-text answers, the
// 405 answer, Retry-After, reading a request's form and splitting host:port.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "core/context.hpp"
#include "oauth2/form.hpp"
#include "oauth2/server.hpp"

namespace velloran::oauth2 {

// writeJSON(): Content-Type application/json, the status, the object with its
// keys sorted and HTML-sensitive characters escaped, and a newline.
core::HandlerResponse writeJSON(int status, const boost::json::object& body);

core::HandlerResponse plainText(int status, std::string body);

// methodNotAllowed(): 405 with Allow listing `methods`.
core::HandlerResponse methodNotAllowed(const std::vector<std::string_view>& methods);

// retryAfterSeconds(): the wait in whole seconds, truncated, at least 1.
std::string retryAfterSeconds(core::Duration wait);

// readForm(): the request's form: the body's pairs (when it is a form body)
// then the query's. An error for a body over kMaxFormBytes or a bad escape.
core::Result<Values> readForm(const core::HandlerRequest& req);
// readFormBody(): the body's pairs only (none unless it is a form body); the
// query is never read, so nothing secret is taken from an address that
// logs and browser histories keep.
core::Result<Values> readFormBody(const core::HandlerRequest& req);

// splitHostPort(): "host:port", "[v6]:port" into host and port; nothing when
// the text has no port.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view text);

}  // namespace velloran::oauth2
