/*
 * Runs a redis-server child process for a test and controls its life. The constructor only
 * reserves a directory and port numbers; start() makes certificates if TLS is on, spawns the
 * server and polls it with PING until it answers. The ports, directory and certificates outlive
 * stop(), so a later start() brings the server back at the same address. The process id ties the
 * methods together: above zero means a child that still has to be reaped, and -1 means none.
 */
#include "support/redis_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/subprocess.hpp"

// Handed to posix_spawn, so the server inherits the test's own environment.
extern char** environ;

namespace velloran::testing {

namespace {

// Full paths, because posix_spawn does not search PATH.
constexpr const char* kRedisServer = "/usr/bin/redis-server";
constexpr const char* kOpenSSL = "/usr/bin/openssl";

// A loopback port nobody listens on now.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Zero stays the answer when a call below fails; start() refuses to run with it.
  int port = 0;
  // The address still has port 0, which asks the kernel to pick a free one; getsockname then reads
  // back which it chose.
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  // The socket has to be closed, or redis-server could not bind the same port.
  if (fd >= 0) ::close(fd);
  return port;
}

// True once something on `port` answers a PING (+PONG, or -NOAUTH when a
// password is set).
bool answersPing(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // PING in the Redis protocol: an array of one string of four bytes. `sizeof ping - 1` leaves
    // out the closing NUL, so 14 bytes are sent.
    const char ping[] = "*1\r\n$4\r\nPING\r\n";
    char c = 0;
    pollfd p{fd, POLLIN, 0};
    // MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE that would end the
    // test. The first byte of the reply decides, and poll limits the wait for it to one second.
    ok = ::send(fd, ping, sizeof ping - 1, MSG_NOSIGNAL) == sizeof ping - 1 && ::poll(&p, 1, 1000) == 1 &&
         ::recv(fd, &c, 1, 0) == 1 && (c == '+' || c == '-');
  }
  ::close(fd);
  return ok;
}

// The user part of the URL, with the ACL user taking precedence: user "app" with "pw" gives
// "app:pw@", password "s3cret" alone gives ":s3cret@", and neither gives "".
std::string credentials(const RedisServer::Options& o) {
  if (!o.user.empty()) return o.user + ":" + o.userPassword + "@";
  if (!o.password.empty()) return ":" + o.password + "@";
  return "";
}

}  // namespace

// Does not report failure itself: an empty dir_ or a zero port is left for start() to turn into a
// message.
RedisServer::RedisServer(Options options) : options_(std::move(options)) {
  // A writable array, since mkdtemp replaces the X's in place.
  char dir[] = "/tmp/velloran-redis-XXXXXX";
  if (::mkdtemp(dir) != nullptr) dir_ = dir;
  port_ = freePort();
  if (options_.tls) tlsPort_ = freePort();
}

RedisServer::~RedisServer() {
  // The server must be gone before its directory is removed, as it may still write there.
  stop();
  if (!dir_.empty()) {
    // The error_code form keeps remove_all from throwing out of the destructor over a file it
    // cannot delete.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::string RedisServer::makeCertificates() {
  const std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}};
  {
    // The inner block closes the stream, so the text is on disk before openssl reads it in the
    // last step.
    std::ofstream ext(dir_ + "/server.ext");
    ext << "subjectAltName=" << options_.tlsNames << "\nbasicConstraints=CA:FALSE\n"
        << "extendedKeyUsage=serverAuth\n";
  }
  // The order matters: the last step signs the server's request with the CA made in the first.
  // -nodes leaves the keys unencrypted, so nothing asks for a passphrase.
  const std::vector<std::vector<std::string>> steps{
      {kOpenSSL, "req", "-x509", "-new", "-nodes", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-keyout", dir_ + "/ca.key", "-out", dir_ + "/ca.crt", "-days", "2", "-subj", "/CN=velloran test CA"},
      {kOpenSSL, "req", "-new", "-nodes", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-keyout",
       dir_ + "/server.key", "-out", dir_ + "/server.csr", "-subj", "/CN=velloran test redis"},
      {kOpenSSL, "x509", "-req", "-in", dir_ + "/server.csr", "-CA", dir_ + "/ca.crt", "-CAkey", dir_ + "/ca.key",
       "-CAcreateserial", "-out", dir_ + "/server.crt", "-days", "2", "-extfile", dir_ + "/server.ext"},
  };
  for (const auto& step : steps) {
    const ProcessResult r = runProcess(step, env);
    if (r.status != 0) return "openssl " + step[1] + " failed: " + r.err;
  }
  // Set only after each step has succeeded. start() takes an empty caFile_ to mean that
  // certificates are still to be made, so a restart keeps the same CA and clients can go on using
  // it.
  caFile_ = dir_ + "/ca.crt";
  return "";
}

std::string RedisServer::start() {
  // A second start() while a child is held changes nothing and reports success.
  if (pid_ > 0) return "";
  if (::access(kRedisServer, X_OK) != 0) {
    return std::string(kRedisServer) + " is missing: run scripts/bootstrap (it installs Debian's redis-server)";
  }
  if (dir_.empty() || port_ == 0 || (options_.tls && tlsPort_ == 0)) return "no temporary directory or free port";
  if (options_.tls && caFile_.empty()) {
    if (std::string err = makeCertificates(); !err.empty()) return err;
  }

  // The empty --save turns snapshots off. Without a daemon fork the server stays our direct child,
  // so pid_ is the process that stop() signals and reaps.
  std::vector<std::string> args{kRedisServer, "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                "--save", "", "--appendonly", "no", "--dir", dir_,
                                "--logfile", dir_ + "/redis.log", "--daemonize", "no"};
  if (!options_.password.empty()) args.insert(args.end(), {"--requirepass", options_.password});
  if (!options_.user.empty()) {
    // Redis ACL rules: ">" adds a password, "~*" opens every key, "&*" every channel and "+@all"
    // every command.
    args.insert(args.end(), {"--user", options_.user, "on", ">" + options_.userPassword, "~*", "&*", "+@all"});
  }
  if (options_.tls) {
    args.insert(args.end(), {"--tls-port", std::to_string(tlsPort_), "--tls-cert-file", dir_ + "/server.crt",
                             "--tls-key-file", dir_ + "/server.key", "--tls-ca-cert-file", caFile_,
                             "--tls-auth-clients", "no"});
  }
  // These pointers refer to the strings in `args`, which must not change from here until the
  // spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = dir_ + "/stdout.log";
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // O_APPEND keeps the output of earlier runs when the server is started again.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int rc = posix_spawn(&pid_, kRedisServer, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself and does not set errno. pid_ is put back to -1 so
  // that stop() never signals a meaningless id.
  if (rc != 0) {
    pid_ = -1;
    return "cannot start redis-server: " + std::string(std::strerror(rc));
  }
  return waitForPing();
}

std::string RedisServer::waitForPing() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Looking for an exit first reports a server that refuses its options at once, not after ten
    // seconds. The call also reaps the child, hence the reset of pid_.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return "redis-server exited at start:\n" + log();
    }
    if (answersPing(port_)) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop();
  return "redis-server did not answer PING within 10s:\n" + log();
}

void RedisServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  pid_t done = 0;
  // waitpid gives 0 while the child runs, so this waits up to 500 times 10 ms, about 5 seconds,
  // before the SIGKILL below.
  for (int i = 0; i < 500 && (done = ::waitpid(pid_, &status, WNOHANG)) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

std::string RedisServer::url(int database) const {
  return "redis://" + credentials(options_) + "127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(database);
}

std::string RedisServer::tlsURL(int database) const {
  return "rediss://" + credentials(options_) + "127.0.0.1:" + std::to_string(tlsPort_) + "/" +
         std::to_string(database);
}

std::string RedisServer::log() const {
  std::stringstream ss;
  for (const char* name : {"/stdout.log", "/redis.log"}) {
    std::ifstream in(dir_ + name);
    ss << in.rdbuf();
  }
  return ss.str();
}

}  // namespace velloran::testing
