// File: upstream/debug_transport.hpp
//
// The request trace of the upstream client. When VELLORANAPI_HTTP_DEBUG is
// set ("stderr" or "-" for standard error, anything else a file path opened
// for appending), every upstream exchange writes, each line tagged with a
// fresh exchange ID:
//
//   [id]  >>>  POST /api/v1 HTTP/1.1            the request as sent, credentials
//   [id]  >>>  {"apiKey": "<REDACTED>",...}      shown as <REDACTED>
//   [id] Timing: dns=1ms conn=2ms tls=- ttfb=5ms total=6ms status=ok
//   [id] Response body size: 123 bytes (truncated=false)
//   [id]  <<<  HTTP/1.1 200 OK                   the response as received
//
// The setting is read once, when the client is built; unset costs nothing.
// The transport (transport.cpp) drives an ExchangeTrace through libcurl's
// debug hook and its timing counters.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"

namespace velloran::upstream {

// The phases of one exchange, measured from its start; absent when the
// phase did not happen (a reused connection, a failed connect).
struct ExchangeTimings {
  std::optional<core::Duration> dns, conn, tls, ttfb;
  core::Duration total{};
};

// redactTraceDump(): a request dump with the Authorization bearer value, the
// apiKey query parameter and the "apiKey" JSON member shown as <REDACTED>,
// and any other occurrence of `secret` masked too.
std::string redactTraceDump(std::string_view dump, std::string_view secret);

// formatTimingLine(): "Timing: dns=.. conn=.. tls=.. ttfb=.. total=.. status=.."
// with spans cut to whole milliseconds; `status` is "ok" or "error: ...".
std::string formatTimingLine(const ExchangeTimings& t, std::string_view status);

class ExchangeTrace {
 public:
  // ExchangeTrace::start(): the trace of one exchange to `url` (logged
  // without its query), or nullptr when `setting` is empty or the trace file
  // cannot be opened (the exchange then runs untraced).
  static std::unique_ptr<ExchangeTrace> start(std::string_view setting, std::string_view url,
                                              std::string_view secret);
  ~ExchangeTrace();
  ExchangeTrace(const ExchangeTrace&) = delete;
  ExchangeTrace& operator=(const ExchangeTrace&) = delete;

  // Feed from libcurl's debug hook: the request as sent, the response
  // header lines as received.
  void requestHeader(std::string_view data);
  void requestBody(std::string_view data);
  void responseHeader(std::string_view line);

  // writeRequest(): writes the request dump once (later calls do nothing).
  void writeRequest();

  // line(): one trace line, "[id] " + text.
  void line(std::string_view text);

  // writeResponse(): cuts `body` to `cap` bytes (with the warning line),
  // writes the size line and the response dump. Returns whether it cut.
  bool writeResponse(std::string& body, std::size_t cap);

 private:
  ExchangeTrace(int fd, bool ownsFd, std::string id, std::string secret);
  void dumpLines(std::string_view mark, std::string_view dump);
  void write(std::string_view bytes);

  int fd_;
  bool ownsFd_;
  std::string id_;
  std::string secret_;
  std::string requestHead_, requestBody_;
  bool requestWritten_ = false;
  std::string responseHead_;
};

}  // namespace velloran::upstream
