#include "core/log.hpp"

#include "core/no_destructor.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace velloran::core {

std::string timestampPrefix() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

std::string oneLine(std::string_view message) {
  if (message.ends_with('\n')) message.remove_suffix(1);
  std::string out;
  out.reserve(message.size());
  for (const char c : message) {
    if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void Logger::print(std::string_view message) const {
  if (sink_) {
    sink_(oneLine(message));
    return;
  }
  std::string line = timestampPrefix();
  line.append(oneLine(message));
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
