// File: upstream/debug_transport.hpp
//
// The request trace of the upstream client. When VELLORANAPI_HTTP_DEBUG is
// set ("stderr" or "-" for standard error, anything else a file path opened
// for appending), every upstream exchange writes, each line tagged with a
// fresh exchange ID:
//
//   [id]  >>>  POST /api/v1 HTTP/1.1            the request, written before it is
//   [id]  >>>  Host: api.example.com            sent (so a failed connect still
//   [id]  >>>  {"apiKey": "<REDACTED>",...}      shows it), credentials <REDACTED>
//   [id] Timing: dns=1ms conn=2ms tls=- ttfb=5ms total=6ms status=ok
//   [id] Response body size: 123 bytes (truncated=false)
//   [id]  <<<  HTTP/1.1 200 OK                   the response as received
//
// With VELLORANAPI_LOG_FORMAT=json each line above is a json event of level
// "debug" with a "trace_id" member instead, and each dump one event whose
// "dump" member holds its lines. The trace is written whenever the setting
// is on, whatever the log level.
//
// The setting is read once, at start-up (app/settings.cpp), and reaches
// the transport through ClientOptions::httpDebug; unset costs nothing.
// The transport (transport.cpp) drives an ExchangeTrace with the request it
// is about to send, libcurl's debug hook (response headers) and its timing
// counters.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"

namespace velloran::upstream {

// The phases of one exchange, measured from its start; absent when the
// phase did not happen (a reused connection, a failed connect, no name
// lookup for an IP-literal host).
struct ExchangeTimings {
  std::optional<core::Duration> dns, conn, tls, ttfb;
  core::Duration total{};
};

// redactTraceDump(): a request dump with the Authorization bearer value, the
// apiKey query parameter and the "apiKey" JSON member shown as <REDACTED>,
// and any other occurrence of `secret` masked too.
std::string redactTraceDump(std::string_view dump, std::string_view secret);

// requestDump(): the request as it goes out: the request line ("GET
// /api/v1?a=1 HTTP/1.1"), the Host header when `host` is known, `headers`,
// the headers the transport adds (Accept-Encoding, Content-Length for a body),
// a blank line and `body`. Lines end in CRLF. Not redacted.
std::string requestDump(std::string_view method, std::string_view target, std::string_view host,
                        const std::vector<std::string>& headers, std::string_view body);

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

  // writeRequest(): writes `dump` (requestDump) redacted, as ">>>" lines.
  void writeRequest(std::string_view dump);

  // Feed from libcurl's debug hook: the response header lines as received.
  void responseHeader(std::string_view line);

  // line(): one trace line, "[id] " + text.
  void line(std::string_view text);

  // writeResponse(): cuts `body` to `cap` bytes (with the warning line),
  // writes the size line and the response dump. Returns whether it cut.
  bool writeResponse(std::string& body, std::size_t cap);

 private:
  ExchangeTrace(int fd, bool ownsFd, std::string id, std::string secret);
  void writeDumpEvent(std::string_view text, std::string_view dump);
  void dumpLines(std::string_view mark, std::string_view dump);
  void write(std::string_view bytes);

  int fd_;
  bool ownsFd_;
  std::string id_;
  std::string secret_;
  std::string responseHead_;
};

}  // namespace velloran::upstream
