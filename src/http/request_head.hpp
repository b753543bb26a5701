// File: http/request_head.hpp
//
// What the server checks in a request's head before it reads the body, and
// the path it routes by. A request whose framing is ambiguous is refused
// (400, then the connection closes), never guessed at: a body that one
// reading takes for the next request is how requests are smuggled past a
// proxy.
//
//   if (auto fault = framingFault(parser.get()); !fault.empty()) refuse(400);
//   auto path = adoptTarget(parser.get());   // "/%6dcp" -> "/mcp"
//   if (!path) refuse(400);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "http/exchange.hpp"

namespace velloran::http {

// kMaxFieldBytes: the longest header line (name and value) the server reads.
// Longer ones are answered 431. Far above what clients send (Node.js takes
// 16 KiB for the whole header block), and below the 64 KiB a field may hold
// in Beast's field container, which throws on more.
inline constexpr std::size_t kMaxFieldBytes = 32u << 10;

// framingFault(): why the head of `req` cannot be read safely, or "" when it
// can. Refused: a Transfer-Encoding other than exactly one "chunked" (the
// last coding must be chunked for the body's length to be known, and this
// server decodes no other coding); a Transfer-Encoding in an HTTP/1.0
// request; an HTTP/1.1 request without Host; more than one Host.
std::string_view framingFault(const Request& req);

// adoptTarget(): checks the request target of `req` and returns the path to
// route and log by, percent-decoded. An absolute-form target
// ("http://host:port/mcp?x") is rewritten in place to its origin form
// ("/mcp?x"), and its authority replaces the Host header, as a server must
// do with such a target. Refused: a target that is neither an origin-form
// path nor an absolute http(s) URL with a host and no user information.
core::Result<std::string> adoptTarget(Request& req);

}  // namespace velloran::http
