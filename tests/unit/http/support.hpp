// Helpers for driving handlers of the HTTP server without sockets.
#pragma once

#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "http/exchange.hpp"
#include "http/request_head.hpp"

namespace velloran::http::testing {

// exchange(): a request with the given method, target, headers and body.
inline Exchange exchange(verb method, std::string target,
                         std::initializer_list<std::pair<std::string, std::string>> headers = {},
                         std::string body = "") {
  Exchange ex;
  ex.req.method(method);
  ex.req.target(target);
  ex.req.version(11);
  for (const auto& [k, v] : headers) ex.req.set(k, v);
  ex.req.body() = std::move(body);
  if (auto path = adoptTarget(ex.req)) ex.decodedPath = std::move(*path);
  ex.remoteAddr = "127.0.0.1:40000";
  return ex;
}

// Recorder: a `next` handler that remembers that it ran (and the context).
struct Recorder {
  int calls = 0;
  core::Context ctx = core::Context::background();
  std::string sessionId;
  std::string body;
  Handler handler() {
    return [this](Exchange& ex) {
      ++calls;
      ctx = ex.ctx;
      sessionId = std::string(ex.header("Mcp-Session-Id"));
      body = ex.req.body();
      ex.res.result(status::ok);
    };
  }
};

// LogCapture: the process log's lines while it lives.
class LogCapture {
 public:
  LogCapture() {
    core::processLogger().setSinkForTest([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    });
  }
  ~LogCapture() { core::processLogger().setSinkForTest(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

inline std::string header(const Response& res, std::string_view name) {
  const auto v = res[boost::beast::string_view(name.data(), name.size())];
  return std::string(v.data(), v.size());
}

}  // namespace velloran::http::testing
