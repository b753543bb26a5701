/*
 * Turns log events into single lines of text or JSON and hands them to a file descriptor or a
 * sink. Logger::print first drops events below the process-wide level, then picks the format: JSON
 * lines are built by formatJsonEvent, text lines by appendTimestamp and appendOneLine. Level and
 * format are atomics shared by all loggers, while the formatted second is cached per thread, so
 * neither needs a lock here. The line feed is added before writeAll, so a line normally leaves in
 * one write.
 */
#include "core/log.hpp"

#include "core/json_writer.hpp"
#include "core/no_destructor.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace velloran::core {

namespace {

std::atomic<LogLevel> gLevel{LogLevel::info};
std::atomic<LogFormat> gFormat{LogFormat::text};

// appendTimestamp(): "YYYY/MM/DD HH:MM:SS " in local time. Each thread keeps
// the text of the last second it wrote, so most lines reuse it.
void appendTimestamp(std::string& out) {
  thread_local std::time_t cachedSecond = -1;
  thread_local char cached[32];
  thread_local std::size_t cachedSize = 0;
  const std::time_t now = std::time(nullptr);
  // Compared with != rather than <, so a clock set backwards also refreshes the text.
  if (now != cachedSecond) {
    std::tm tm{};
    localtime_r(&now, &tm);
    cachedSize = std::strftime(cached, sizeof cached, "%Y/%m/%d %H:%M:%S ", &tm);
    cachedSecond = now;
  }
  out.append(cached, cachedSize);
}

// appendOneLine(): `message` as oneLine() writes it.
void appendOneLine(std::string& out, std::string_view message) {
  if (message.ends_with('\n')) message.remove_suffix(1);
  for (;;) {
    const std::size_t at = message.find_first_of("\r\n");
    // With no break left, at is npos and substr takes the whole rest. The message "a\r\nb\n" loses
    // its last line feed and becomes a\r\nb, with both breaks spelled out.
    out.append(message.substr(0, at));
    if (at == std::string_view::npos) return;
    out.append(message[at] == '\n' ? "\\n" : "\\r");
    message.remove_prefix(at + 1);
  }
}

// Loops because write may accept only part of the bytes; a call interrupted by a signal is
// retried, and any other error drops the rest of the line.
void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere else to report a failing log
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::optional<LogLevel> parseLogLevel(std::string_view text) {
  // Matching against levelName keeps the accepted names and the written names the same.
  for (LogLevel l : {LogLevel::debug, LogLevel::info, LogLevel::warn, LogLevel::error}) {
    if (text == levelName(l)) return l;
  }
  return std::nullopt;
}

std::optional<LogFormat> parseLogFormat(std::string_view text) {
  if (text == "text") return LogFormat::text;
  if (text == "json") return LogFormat::json;
  return std::nullopt;
}

std::string_view levelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::warn: return "warn";
    case LogLevel::error: return "error";
  }
  return "info";
}

void setLogOptions(LogOptions options) {
  gLevel.store(options.level, std::memory_order_relaxed);
  gFormat.store(options.format, std::memory_order_relaxed);
}

LogOptions logOptions() {
  return {gLevel.load(std::memory_order_relaxed), gFormat.load(std::memory_order_relaxed)};
}

// Relies on LogLevel being declared in rising severity: at warn, info is dropped while warn and
// error pass.
bool logEnabled(LogLevel level) { return level >= gLevel.load(std::memory_order_relaxed); }

std::string jsonTimestamp() {
  // The text up to the seconds is kept per thread, as for the text prefix.
  thread_local std::time_t cachedSecond = -1;
  thread_local char cached[32];
  thread_local std::size_t cachedSize = 0;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec != cachedSecond) {
    std::tm tm{};
    gmtime_r(&ts.tv_sec, &tm);
    cachedSize = std::strftime(cached, sizeof cached, "%Y-%m-%dT%H:%M:%S", &tm);
    cachedSecond = ts.tv_sec;
  }
  std::string out(cached, cachedSize);
  // Integer division cuts to microseconds and the padding keeps six digits: 1234567 ns gives 1234,
  // written as .001234Z.
  out.append(fmt::format(".{:06d}Z", ts.tv_nsec / 1000));
  return out;
}

std::string formatJsonEvent(std::string_view time, LogLevel level, std::string_view message,
                            const LogFields& f) {
  if (message.ends_with('\n')) message.remove_suffix(1);
  std::string out;
  out.reserve(64 + message.size());
  JsonWriter w(out);
  w.beginObject().key("time").string(time).key("level").string(levelName(level)).key("msg").string(message);
  const auto text = [&](std::string_view key, std::string_view value) {
    if (!value.empty()) w.key(key).string(value);
  };
  text("request_id", f.requestId);
  text("method", f.method);
  text("tool", f.tool);
  text("path", f.path);
  if (f.status != 0) w.key("status").number(f.status);
  // Tests whether a duration is set, not its value, so a measured 0 is still written, whereas a
  // status of 0 means none.
  if (f.durationMs) w.key("duration_ms").number(*f.durationMs);
  text("remote_addr", f.remoteAddr);
  text("user_agent", f.userAgent);
  text("client_family", f.clientFamily);
  w.endObject();
  return out;
}

std::string timestampPrefix() {
  std::string out;
  appendTimestamp(out);
  return out;
}

std::string oneLine(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  appendOneLine(out, message);
  return out;
}

void Logger::print(LogLevel level, std::string_view message, const LogFields& fields) const {
  if (!logEnabled(level)) return;
  if (gFormat.load(std::memory_order_relaxed) == LogFormat::json) {
    std::string line = formatJsonEvent(jsonTimestamp(), level, message, fields);
    // The sink gets the line without a line feed; only the descriptor path adds one.
    if (sink_) return sink_(line);
    line.push_back('\n');
    return writeAll(fd_, line);
  }
  if (sink_) {
    sink_(oneLine(message));
    return;
  }
  std::string line;
  // Room for the 20-byte time prefix and the line feed; escaped breaks may still make the string
  // grow.
  line.reserve(24 + message.size());
  appendTimestamp(line);
  appendOneLine(line, message);
  line.push_back('\n');
  writeAll(fd_, line);
}

Logger& processLogger() {
  static NoDestructor<Logger> logger(2);
  return *logger;
}

}  // namespace velloran::core
