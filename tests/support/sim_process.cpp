/*
 * Starts the simulator as a child process and talks to it over HTTP. Its standard output comes
 * back through a pipe and its standard error goes to a temporary file. The constructor blocks
 * until the first output line arrives and takes the port from it; a port of zero marks a failed
 * start, which ok() reports. stop() ends the child and drains the rest of the pipe, so output() is
 * fullest after it.
 */
#include "support/sim_process.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/strings.hpp"

extern char** environ;

namespace velloran::sim::testing {

namespace {

// Reads one line from `fd`, giving up after `ms` without progress.
std::string readLine(int fd, int ms) {
  // Reads single bytes so that nothing after the newline is taken from the pipe; stop() collects
  // that later. The time limit starts anew for each byte, and on a timeout or end of input the
  // part read so far is returned.
  std::string line;
  char c;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return line;
    const ssize_t n = read(fd, &c, 1);
    if (n <= 0) return line;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// libcurl may call this many times for one body, and treats any return value other than the full
// byte count as an error that aborts the transfer.
size_t onBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* out) {
  std::string_view line(data, size * n);
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    static_cast<std::vector<std::pair<std::string, std::string>>*>(out)->emplace_back(
        std::string(line.substr(0, colon)), std::string(core::trimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

}  // namespace

std::string simBinary() { return VELLORAN_SIM_BINARY; }

SimProcess::SimProcess(const std::vector<std::string>& args) {
  char errTemplate[] = "/tmp/velloranapi-sim-test-XXXXXX";
  const int errFd = mkstemp(errTemplate);
  if (errFd < 0) return;
  // Stored before the pipe is made, so that the destructor removes the file even if the
  // constructor returns early.
  errPath_ = errTemplate;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  std::vector<std::string> all{simBinary()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end, or the reading loop in stop() would never see the end
  // of the output.
  close(pipeFds[1]);
  close(errFd);
  outFd_ = pipeFds[0];
  if (rc != 0) {
    pid_ = -1;
    return;
  }
  firstLine_ = readLine(outFd_, 10000);
  const auto colon = firstLine_.rfind(':');
  if (core::startsWith(firstLine_, "listening on ") && colon != std::string::npos) {
    port_ = std::atoi(firstLine_.c_str() + colon + 1);
  }
}

SimProcess::~SimProcess() {
  // stop() still reads from outFd_, so the descriptor is closed after it.
  stop();
  if (outFd_ >= 0) close(outFd_);
  if (!errPath_.empty()) unlink(errPath_.c_str());
}

std::string SimProcess::url(std::string_view label, std::string_view pathAndQuery) const {
  if (label.empty()) return "http://127.0.0.1:" + std::to_string(port_) + std::string(pathAndQuery);
  return "http://" + std::string(label) + ".sim.localhost:" + std::to_string(port_) +
         std::string(pathAndQuery);
}

std::string SimProcess::output() const {
  std::ifstream in(errPath_);
  std::stringstream ss;
  ss << firstLine_ << "\n" << stdoutRest_ << in.rdbuf();
  return ss.str();
}

int SimProcess::stop() {
  // Also the answer to a second call, so the exit status can be had only once.
  if (pid_ <= 0) return -1;
  int status = 0;
  if (ok()) {
    kill(pid_, SIGTERM);
    waitpid(pid_, &status, 0);
  } else {
    // It did not start serving, so it is on its way out by itself.
    pid_t done = 0;
    // Up to 1000 waits of 10 ms, about 10 seconds, before it is killed.
    for (int i = 0; i < 1000 && (done = waitpid(pid_, &status, WNOHANG)) == 0; ++i) usleep(10000);
    if (done == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  pid_ = -1;
  // Whatever else reached standard output.
  char buf[4096];
  ssize_t n;
  while (outFd_ >= 0 && (n = read(outFd_, buf, sizeof buf)) > 0) stdoutRest_.append(buf, static_cast<size_t>(n));
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A missing header and one with an empty value both give "".
std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (core::equalsIgnoreCaseAscii(k, name)) return v;
  }
  return "";
}

HttpResponse http(const std::string& method, const std::string& url,
                  const std::vector<std::string>& headers, const std::string& body) {
  HttpResponse r;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // A POST without a body still needs these options, to send a length of zero. Other methods with
  // an empty body send none.
  if (!body.empty() || method == "POST") {
    // libcurl does not copy this data; `body` outlives the transfer below, as it must. The
    // explicit size lets it contain NUL bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // When the exchange fails before a response arrives, curlCode is not 0 and status stays 0.
  r.curlCode = static_cast<int>(curl_easy_perform(curl));
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  // The transfer uses this list, so it is freed only afterwards.
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return r;
}

}  // namespace velloran::sim::testing
