// File: core/log.hpp
//
// The process log: standard error, one line per event, each line prefixed
// with the local date and time ("2026/12/15 02:10:47 ") and written with a
// single write so that concurrent lines never interleave.
//
//   core::logf("Added tool: {}", core::quote(name));
//
// One event is one line: a line feed or carriage return inside a message
// (a multi-line result text, a stack trace) is written as "\n" or "\r", so
// line-based log shipping never splits an event. Messages are fixed texts with
// placeholders; callers never pass an API key, a token or a signing key.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace velloran::core {

class Logger {
 public:
  // Logger(): writes to file descriptor `fd`.
  explicit Logger(int fd = 2) : fd_(fd) {}

  // Logger::print(): one line, prefixed and ended with a newline; line
  // breaks inside `message` are escaped (oneLine).
  void print(std::string_view message) const;

  template <class... Args>
  void printf(fmt::format_string<Args...> f, Args&&... args) const {
    print(fmt::format(f, std::forward<Args>(args)...));
  }

  // Logger::setSinkForTest(): lines (escaped, without prefix) go to `sink`
  // instead.
  void setSinkForTest(std::function<void(std::string_view)> sink) { sink_ = std::move(sink); }

 private:
  int fd_;
  std::function<void(std::string_view)> sink_;
};

// processLogger(): the one logger on standard error.
Logger& processLogger();

// logLine() / logf(): print through the process logger.
inline void logLine(std::string_view message) { processLogger().print(message); }

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  processLogger().print(fmt::format(f, std::forward<Args>(args)...));
}

// oneLine(): `message` as the text of one log line: one line feed at its end
// dropped, every other line feed written "\n" and every carriage return "\r".
std::string oneLine(std::string_view message);

// timestampPrefix(): "YYYY/MM/DD HH:MM:SS " for the current local time.
std::string timestampPrefix();

}  // namespace velloran::core
