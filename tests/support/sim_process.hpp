// File: support/sim_process.hpp
//
// SimProcess: runs the real velloranapi-sim on a free loopback port for a
// test, with its standard error captured to a file; http(): a small libcurl
// client for talking to it.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace velloran::sim::testing {

class SimProcess {
 public:
  // SimProcess(): starts the stand-in with `args` and reads the port from
  // its first line of output. Check ok() before use.
  explicit SimProcess(const std::vector<std::string>& args);
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  bool ok() const { return port_ != 0; }
  int port() const { return port_; }
  const std::string& firstLine() const { return firstLine_; }

  // url(): "http://LABEL.sim.localhost:PORT/PATH", or the 127.0.0.1 form when
  // `label` is empty.
  std::string url(std::string_view label, std::string_view pathAndQuery) const;

  // output(): everything written to standard output and standard error so far.
  std::string output() const;

  // stop(): SIGTERM, then waits; returns the exit status (-1 when killed).
  int stop();

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string firstLine_;
  std::string stdoutRest_;
  std::string errPath_;
  int outFd_ = -1;
};

struct HttpResponse {
  int curlCode = 0;  // CURLcode; 0 when the exchange completed
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string header(std::string_view name) const;  // first match, any case
};

// http(): one request. `headers` are "Name: value" lines.
HttpResponse http(const std::string& method, const std::string& url,
                  const std::vector<std::string>& headers = {}, const std::string& body = "");

// simBinary(): the path of the velloranapi-sim executable under test.
std::string simBinary();

}  // namespace velloran::sim::testing
