// File: core/log.hpp
//
// The process log: standard error, one line per event, written with a single
// write so that concurrent lines never interleave. Each event has a level
// (debug, info, warn, error); events below the configured level are dropped
// before their text is built. Two formats:
//
//   text (the default): the local date and time, a blank and the message:
//     2026/12/15 02:10:47 Added tool: "whois"
//   json: one object per line: time (RFC 3339 UTC with microseconds), level,
//     msg (the message) and the event's fields that it has:
//     {"time":"2026-12-15T01:10:47.123456Z","level":"info","msg":"Added tool: \"whois\""}
//
//   core::logf("Added tool: {}", core::quote(name));              // info
//   core::logf(core::LogLevel::warn, "refused request from {}", addr);
//
// One event is one line: in text a line feed or carriage return inside a
// message (a multi-line result text, a stack trace) is written as "\n" or
// "\r"; in json the string escaping does the same. Messages are fixed texts
// with placeholders; callers never pass an API key, a token or a signing key.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velloran::core {

enum class LogLevel { debug, info, warn, error };
enum class LogFormat { text, json };

struct LogOptions {
  LogLevel level = LogLevel::info;
  LogFormat format = LogFormat::text;
};

// parseLogLevel() / parseLogFormat(): the setting's value ("debug", "info",
// "warn", "error"; "text", "json"), lower case exactly; nullopt otherwise.
std::optional<LogLevel> parseLogLevel(std::string_view text);
std::optional<LogFormat> parseLogFormat(std::string_view text);
std::string_view levelName(LogLevel level);

// setLogOptions(): the level and format of every logger in the process. Set
// once at start-up, before any thread that logs starts.
void setLogOptions(LogOptions options);
LogOptions logOptions();

// logEnabled(): whether an event at `level` is written.
bool logEnabled(LogLevel level);

// LogFields: what an event carries besides its message, written as members of
// the json object (never in text, whose lines stay as they are). Empty views
// and unset numbers are left out.
struct LogFields {
  std::string_view requestId;     // request_id
  std::string_view method;        // method (JSON-RPC or HTTP)
  std::string_view tool;          // tool
  std::string_view path;          // path (HTTP)
  int status = 0;                 // status (HTTP); 0: none
  std::optional<double> durationMs;  // duration_ms
  std::string_view remoteAddr;    // remote_addr
  std::string_view userAgent;     // user_agent
  std::string_view clientFamily;  // client_family
};

// formatJsonEvent(): the json line (without its line feed) of an event at
// `time` (jsonTimestamp()'s form). A line feed at the end of `message` is
// dropped, as in text.
std::string formatJsonEvent(std::string_view time, LogLevel level, std::string_view message,
                            const LogFields& fields = {});

class Logger {
 public:
  // Logger(): writes to file descriptor `fd`.
  explicit Logger(int fd = 2) : fd_(fd) {}

  // Logger::print(): one event at `level` (info when not given), when that
  // level is enabled.
  void print(std::string_view message) const { print(LogLevel::info, message); }
  void print(LogLevel level, std::string_view message, const LogFields& fields = {}) const;

  // Logger::enabled(): whether an event at `level` is written; check it before
  // building an expensive message.
  bool enabled(LogLevel level) const { return logEnabled(level); }

  template <class... Args>
  void printf(fmt::format_string<Args...> f, Args&&... args) const {
    if (!enabled(LogLevel::info)) return;
    print(LogLevel::info, fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void printf(LogLevel level, fmt::format_string<Args...> f, Args&&... args) const {
    if (!enabled(level)) return;
    print(level, fmt::format(f, std::forward<Args>(args)...));
  }

  // Logger::setSinkForTest(): lines go to `sink` instead: in text without
  // the time prefix, in json as written.
  void setSinkForTest(std::function<void(std::string_view)> sink) { sink_ = std::move(sink); }

 private:
  int fd_;
  std::function<void(std::string_view)> sink_;
};

// processLogger(): the one logger on standard error.
Logger& processLogger();

// logLine() / logf(): print through the process logger, at info unless a
// level is given; a filtered-out event is not formatted.
inline void logLine(std::string_view message) { processLogger().print(message); }
inline void logLine(LogLevel level, std::string_view message, const LogFields& fields = {}) {
  processLogger().print(level, message, fields);
}

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  if (!logEnabled(LogLevel::info)) return;
  processLogger().print(fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void logf(LogLevel level, fmt::format_string<Args...> f, Args&&... args) {
  if (!logEnabled(level)) return;
  processLogger().print(level, fmt::format(f, std::forward<Args>(args)...));
}

// oneLine(): `message` as the text of one log line: one line feed at its end
// dropped, every other line feed written "\n" and every carriage return "\r".
std::string oneLine(std::string_view message);

// timestampPrefix(): "YYYY/MM/DD HH:MM:SS " for the current local time.
std::string timestampPrefix();

// jsonTimestamp(): the current time as json events write it, UTC with
// microseconds: "2026-12-16T22:17:56.123456Z".
std::string jsonTimestamp();

}  // namespace velloran::core
