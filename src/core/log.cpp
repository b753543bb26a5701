#include "core/log.hpp"

#include "core/no_destructor.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace velloran::core {

namespace {

// appendTimestamp(): "YYYY/MM/DD HH:MM:SS " in local time. Each thread keeps
// the text of the last second it wrote, so most lines reuse it.
void appendTimestamp(std::string& out) {
  thread_local std::time_t cachedSecond = -1;
  thread_local char cached[32];
  thread_local std::size_t cachedSize = 0;
  const std::time_t now = std::time(nullptr);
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
    out.append(message.substr(0, at));
    if (at == std::string_view::npos) return;
    out.append(message[at] == '\n' ? "\\n" : "\\r");
    message.remove_prefix(at + 1);
  }
}

}  // namespace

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

void Logger::print(std::string_view message) const {
  if (sink_) {
    sink_(oneLine(message));
    return;
  }
  std::string line;
  line.reserve(24 + message.size());
  appendTimestamp(line);
  appendOneLine(line, message);
  line.push_back('\n');
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere else to report a failing log
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

Logger& processLogger() {
  static NoDestructor<Logger> logger(2);
  return *logger;
}

}  // namespace velloran::core
