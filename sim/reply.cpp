/*
 * Builds replies and formats the head of an HTTP response as text. Callers make a Reply with
 * json() or text(); responseHead() then turns its status, content type, body size and extra
 * headers into the lines sent ahead of the body. The body is wrapped once for sharing and its
 * bytes are not copied again here.
 */
#include "sim/reply.hpp"

#include <fmt/format.h>

#include "core/strings.hpp"

namespace velloran::sim {

std::string_view Request::header(std::string_view name) const {
  // The result is a view into `headers`, so it must be used before they are moved or changed. A
  // missing header and one with an empty value look the same to the caller.
  for (const auto& [k, v] : headers) {
    if (core::equalsIgnoreCaseAscii(k, name)) return v;
  }
  return {};
}

Reply Reply::json(unsigned status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::make_shared<const std::string>(std::move(body));
  return r;
}

Reply Reply::text(unsigned status, std::string contentType, std::string body) {
  // Going through json() keeps the body wrapping in one place; only the default content type is
  // then replaced.
  Reply r = json(status, std::move(body));
  r.contentType = std::move(contentType);
  return r;
}

std::string_view reasonPhrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Unknown";
  }
}

std::string responseHead(const Reply& reply, bool keepAlive) {
  // Session::send() makes the same 204/304 test to drop the body bytes. The two must agree, or the
  // head would not describe what follows it.
  const bool noBody = reply.status == 204 || reply.status == 304;
  std::string head = fmt::format("HTTP/1.1 {} {}\r\nServer: velloranapi-sim\r\n", reply.status,
                                 reasonPhrase(reply.status));
  if (!noBody) {
    head += fmt::format("Content-Type: {}\r\nContent-Length: {}\r\n", reply.contentType,
                        reply.bodySize());
  }
  for (const auto& [k, v] : reply.headers) head += fmt::format("{}: {}\r\n", k, v);
  if (!keepAlive) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

}  // namespace velloran::sim
