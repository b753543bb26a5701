/*
 * Writes a redacted trace of one upstream exchange to standard error or a file. start() yields an
 * ExchangeTrace holding the descriptor, the exchange ID and the secret; writeRequest() logs what
 * is about to be sent, response header lines then collect in responseHead_, and writeResponse()
 * joins them with the body into one dump. Request dumps, response dumps and single lines pass
 * through redactTraceDump() before they reach write(), either as tagged text lines or as json
 * events, depending on the log format. The members have no lock of their own.
 */
#include "upstream/debug_transport.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "core/crypto.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/no_destructor.hpp"
#include "core/strings.hpp"
#include "core/text_format.hpp"

namespace velloran::upstream {

namespace {

// The m flag lets ^ match at the start of each line within a dump. The match stops before CR or
// LF, so the line ending survives, and the group keeps the header name and scheme as they were
// sent.
const RE2& bearerLine() {
  static const core::NoDestructor<RE2> re(R"re((?im)^(authorization:[ \t]*bearer )[^\r\n]*)re");
  return *re;
}
// The value ends at &, # or white space, so later parameters and the HTTP/1.1 of a request line
// are kept: in ?apiKey=abc&x=1 only abc is masked.
const RE2& keyQueryParameter() {
  static const core::NoDestructor<RE2> re(R"re(([?&])apiKey=[^&\s#]*)re");
  return *re;
}
// A backslash is taken together with the character after it, so an escaped quote inside the value
// does not end the match early and leave the rest in view.
const RE2& keyJsonMember() {
  static const core::NoDestructor<RE2> re(R"re("apiKey"\s*:\s*"(?:[^"\\]|\\.)*")re");
  return *re;
}

// A missing phase shows as a dash. The cast drops what is below a millisecond, so 1.9 ms counts as
// 1 ms.
std::string span(const std::optional<core::Duration>& d) {
  if (!d) return "-";
  return core::formatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(*d));
}

bool jsonLog() { return core::logOptions().format == core::LogFormat::json; }

// traceEvent(): one trace event as a json log line: the exchange ID, the
// text, and the dump when there is one.
std::string traceEvent(std::string_view id, std::string_view text, std::optional<std::string_view> dump) {
  std::string out;
  core::JsonWriter w(out);
  w.beginObject()
      .key("time")
      .string(core::jsonTimestamp())
      .key("level")
      .string(core::levelName(core::LogLevel::debug))
      .key("msg")
      .string(text)
      .key("trace_id")
      .string(id);
  if (dump) w.key("dump").string(*dump);
  w.endObject();
  out.push_back('\n');
  return out;
}

// The URL without query and fragment.
std::string_view withoutQuery(std::string_view url) {
  // find() gives npos, the largest value, for a missing mark, so min picks the earlier mark, and
  // with neither present substr keeps the whole URL.
  return url.substr(0, std::min(url.find('?'), url.find('#')));
}

}  // namespace

std::string redactTraceDump(std::string_view dump, std::string_view secret) {
  std::string out(dump);
  RE2::GlobalReplace(&out, bearerLine(), R"(\1<REDACTED>)");
  RE2::GlobalReplace(&out, keyQueryParameter(), R"(\1apiKey=<REDACTED>)");
  RE2::GlobalReplace(&out, keyJsonMember(), R"("apiKey": "<REDACTED>")");
  // An empty secret must skip this loop: find() would match it at every position and the text
  // would grow without end.
  if (!secret.empty()) {
    for (std::size_t pos = out.find(secret); pos != std::string::npos; pos = out.find(secret, pos)) {
      out.replace(pos, secret.size(), "<REDACTED>");
      // Steps over the 10 characters just written, so a secret that is itself part of the marker
      // is not found in it again.
      pos += 10;
    }
  }
  return out;
}

std::string requestDump(std::string_view method, std::string_view target, std::string_view host,
                        const std::vector<std::string>& headers, std::string_view body) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\n", method, target);
  if (!host.empty()) out.append("Host: ").append(host).append("\r\n");
  for (const std::string& h : headers) out.append(h).append("\r\n");
  out.append("Accept-Encoding: gzip\r\n");
  if (!body.empty()) out.append(fmt::format("Content-Length: {}\r\n", body.size()));
  out.append("\r\n").append(body);
  return out;
}

std::string formatTimingLine(const ExchangeTimings& t, std::string_view status) {
  return fmt::format("Timing: dns={} conn={} tls={} ttfb={} total={} status={}", span(t.dns),
                     span(t.conn), span(t.tls), span(t.ttfb), span(t.total), status);
}

std::unique_ptr<ExchangeTrace> ExchangeTrace::start(std::string_view setting, std::string_view url,
                                                    std::string_view secret) {
  if (setting.empty()) return nullptr;
  const std::string shown = core::quote(withoutQuery(url));
  // Descriptor 2 is borrowed: owns stays false for it, so the destructor leaves standard error
  // open.
  int fd = 2;
  bool owns = false;
  if (setting == "stderr" || setting == "-") {
    core::logf("Logging HTTP request {} to stderr", shown);
  } else {
    std::error_code ec;
    std::filesystem::path path = std::filesystem::absolute(std::string(setting), ec);
    if (ec) path = std::string(setting);
    core::logf("Logging HTTP request {} to location {}", shown, core::quote(path.string()));
    // O_APPEND puts each write at the current end of the file, so exchanges tracing to the same
    // path do not overwrite one another.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    owns = true;
  }
  auto id = core::uuidV4();
  return std::unique_ptr<ExchangeTrace>(
      new ExchangeTrace(fd, owns, id ? *id : std::string("00000000-0000-4000-8000-000000000000"),
                        std::string(secret)));
}

ExchangeTrace::ExchangeTrace(int fd, bool ownsFd, std::string id, std::string secret)
    : fd_(fd), ownsFd_(ownsFd), id_(std::move(id)), secret_(std::move(secret)) {}

ExchangeTrace::~ExchangeTrace() {
  if (ownsFd_) ::close(fd_);
}

void ExchangeTrace::writeRequest(std::string_view dump) {
  dumpLines(">>>", redactTraceDump(dump, secret_));
}

// In json each dump is one event, its lines (trimmed, blank ones left out,
// as in text) joined by line feeds.
void ExchangeTrace::writeDumpEvent(std::string_view text, std::string_view dump) {
  std::string joined;
  while (!dump.empty()) {
    const std::size_t nl = dump.find('\n');
    const std::string_view piece = core::trimSpace(dump.substr(0, nl));
    dump = nl == std::string_view::npos ? std::string_view{} : dump.substr(nl + 1);
    if (piece.empty()) continue;
    if (!joined.empty()) joined.push_back('\n');
    joined.append(piece);
  }
  write(traceEvent(id_, text, joined));
}

// After a 100 Continue followed by a 200 OK, only the head of the 200 is left for the dump.
void ExchangeTrace::responseHeader(std::string_view line) {
  if (core::startsWith(line, "HTTP/")) responseHead_.clear();  // a new (final or interim) status
  responseHead_.append(line);
}

void ExchangeTrace::line(std::string_view text) {
  if (jsonLog()) return write(traceEvent(id_, redactTraceDump(text, secret_), std::nullopt));
  std::string out;
  out.reserve(id_.size() + text.size() + 4);
  out.append("[").append(id_).append("] ").append(core::oneLine(text)).append("\n");
  write(redactTraceDump(out, secret_));
}

// The cut changes the caller's body, not just the log. With a cap of 10 and 12 bytes received,
// body keeps 10, the size line reports 10 bytes with truncated=true, and the result is true.
bool ExchangeTrace::writeResponse(std::string& body, std::size_t cap) {
  const bool cut = body.size() > cap;
  if (cut) {
    line(fmt::format(
        "WARNING: response body exceeded debug cap of {} bytes; truncated for log AND for "
        "downstream callers — disable VELLORANAPI_HTTP_DEBUG to receive the full body",
        cap));
    body.resize(cap);
  }
  line(fmt::format("Response body size: {} bytes (truncated={})", body.size(), cut));
  std::string dump = responseHead_;
  dump.append(body);
  dumpLines("<<<", redactTraceDump(dump, secret_));
  return cut;
}

void ExchangeTrace::dumpLines(std::string_view mark, std::string_view dump) {
  if (jsonLog()) return writeDumpEvent(mark == ">>>" ? "upstream request" : "upstream response", dump);
  std::string out;
  // Takes one line per pass; trimming also removes the CR of a CRLF ending. The last line may lack
  // a line feed, in which case nl is npos and the rest becomes empty, which ends the loop.
  while (!dump.empty()) {
    const std::size_t nl = dump.find('\n');
    const std::string_view raw = dump.substr(0, nl);
    dump = nl == std::string_view::npos ? std::string_view{} : dump.substr(nl + 1);
    const std::string_view text = core::trimSpace(raw);
    if (text.empty()) continue;
    out.clear();
    out.append("[").append(id_).append("]  ").append(mark).append("  ").append(text).append("\n");
    write(out);
  }
}

// One call may take only part of the bytes, so the rest is offered again; an interrupted call is
// repeated, and other errors drop what remains.
void ExchangeTrace::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // tracing never fails an exchange
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace velloran::upstream
