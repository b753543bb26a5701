// File: sim/reply.hpp
//
// Request and Reply: the stand-in's view of one HTTP exchange, free of any
// socket or Beast type, so that answering a request is a plain function
// (Sim::handle) and the transport only writes what it is told. A Reply also
// carries the transport faults to play: a delay before answering, a
// connection reset instead of an answer, or a body cut short.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velloran::sim {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // "GET"
  std::string target;  // "/api/v1?ip=1.2.3.4"
  Pairs headers;       // as received, in order
  std::string body;
  std::string peer;    // remote address, "127.0.0.1"

  // header(): the first header named `name` (any case), or "".
  std::string_view header(std::string_view name) const;
};

struct Reply {
  unsigned status = 200;
  std::string contentType = "application/json";
  Pairs headers;                             // extra headers (Retry-After, Allow, ...)
  std::shared_ptr<const std::string> body;   // shared: large bodies are cached, never copied
  int delayMs = 0;                           // wait this long before answering
  bool reset = false;                        // reset the connection instead of answering
  std::optional<std::size_t> truncateAt;     // send only this many body bytes, then close
  std::string note;                          // what was played, for the journal and the log

  static Reply json(unsigned status, std::string body);
  static Reply text(unsigned status, std::string contentType, std::string body);

  std::size_t bodySize() const { return body ? body->size() : 0; }
};

// reasonPhrase(): "OK", "Too Many Requests", ...; "Unknown" for others.
std::string_view reasonPhrase(unsigned status);

// responseHead(): the status line and headers of `reply`, ending with the
// blank line. Content-Length is always the full body size, also when the
// body will be cut short.
std::string responseHead(const Reply& reply, bool keepAlive);

}  // namespace velloran::sim
