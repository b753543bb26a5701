#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "core/context.hpp"
#include "core/log.hpp"
#include "redis/client.hpp"
#include "support/redis_server.hpp"

namespace velloran::redis {
namespace {

using namespace std::chrono_literals;
using testing::RedisServer;

constexpr auto kLongWait = 20s;  // an upper bound for things that happen at once; never a measurement

// Watch: what a client tells the world, its log lines and its state changes.
class Watch {
 public:
  Watch() {
    logger.setSinkForTest([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }

  Client::Options options(const std::string& url, std::chrono::milliseconds timeout = 2s) {
    auto endpoint = parseURL(url);
    EXPECT_TRUE(endpoint) << endpoint.error().text();
    Client::Options o;
    if (endpoint) o.endpoint = *endpoint;
    o.timeout = timeout;
    o.backoffMin = 10ms;
    o.backoffMax = 100ms;
    o.logger = &logger;
    o.onStateChange = [this](State s) {
      std::lock_guard lock(mu_);
      states_.push_back(s);
      cv_.notify_all();
    };
    return o;
  }

  // waitFor(): true once the client reported `s` as its latest state.
  bool waitFor(State s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLongWait, [&] { return !states_.empty() && states_.back() == s; });
  }

  std::vector<State> states() {
    std::lock_guard lock(mu_);
    return states_;
  }

  std::string log() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

  core::Logger logger;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<State> states_;
};

std::shared_ptr<Client> upClient(Watch& watch, const std::string& url, std::chrono::milliseconds timeout = 2s) {
  auto client = Client::New(watch.options(url, timeout));
  EXPECT_TRUE(client->waitUpForTest(kLongWait)) << watch.log();
  return client;
}

const core::Context& bg() {
  static const core::Context ctx = core::Context::background();
  return ctx;
}

// SilentServer: accepts connections and reads what comes; answers the first
// PING of each connection with +PONG when `pongFirst`, then nothing more.
class SilentServer {
 public:
  explicit SilentServer(bool pongFirst) : pongFirst_(pongFirst) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentServer() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
    thread_.join();
    for (int fd : conns_) ::close(fd);
    ::close(listener_);
    ::close(stop_);
  }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_) + "/0"; }

 private:
  void serve() {
    std::vector<bool> answered;
    for (;;) {
      std::vector<pollfd> fds{{stop_, POLLIN, 0}, {listener_, POLLIN, 0}};
      for (int fd : conns_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) return;
      if (fds[1].revents != 0) {
        conns_.push_back(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
        answered.push_back(false);
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        char buf[4096];
        if (::recv(fds[i].fd, buf, sizeof buf, 0) <= 0) continue;
        if (pongFirst_ && !answered[i - 2]) {
          answered[i - 2] = true;
          ::send(fds[i].fd, "+PONG\r\n", 7, MSG_NOSIGNAL);
        }
      }
    }
  }

  bool pongFirst_;
  int listener_ = -1;
  int stop_ = ::eventfd(0, EFD_CLOEXEC);
  int port_ = 0;
  std::vector<int> conns_;
  std::thread thread_;
};

TEST(RedisClient, RepliesOfEachKind) {
  RedisServer server;
  ASSERT_EQ(server.start(), "");
  Watch watch;
  auto client = upClient(watch, server.url());

  const std::string binary("a\0b\r\nc", 6);
  ASSERT_TRUE(client->command(bg(), {"RPUSH", "list", "x", "y"}));

  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    Reply::Kind kind;
    std::string text;
    long long integer;
  };
  const Case cases[] = {
      {"status", {"SET", "key", binary}, Reply::Kind::Status, "OK", 0},
      {"bulk string with NUL and CRLF", {"GET", "key"}, Reply::Kind::String, binary, 0},
      {"nil", {"GET", "missing"}, Reply::Kind::Nil, "", 0},
      {"integer", {"INCRBY", "n", "-42"}, Reply::Kind::Integer, "", -42},
      {"empty string", {"ECHO", ""}, Reply::Kind::String, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client->command(bg(), c.args);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->text, c.text);
    EXPECT_EQ(r->integer, c.integer);
  }

  auto array = client->command(bg(), {"LRANGE", "list", "0", "-1"});
  ASSERT_TRUE(array) << array.error().text();
  ASSERT_EQ(array->kind, Reply::Kind::Array);
  ASSERT_EQ(array->elements.size(), 2u);
  EXPECT_EQ(array->elements[0].text, "x");
  EXPECT_EQ(array->elements[1].kind, Reply::Kind::String);
  EXPECT_EQ(array->elements[1].text, "y");

  // A nil inside an array is an element; an error inside one fails the command.
  auto mixed = client->command(bg(), {"MGET", "missing", "list"});
  ASSERT_TRUE(mixed);
  EXPECT_TRUE(mixed->elements.at(0).nil());
  auto inner = client->command(bg(), {"EVAL", "return {1, redis.error_reply('INNER failed')}", "0"});
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().text(), "redis: INNER failed");

  // A server error is the command's error, not an outage: the client stays Up
  // and its connection keeps serving.
  auto wrong = client->command(bg(), {"GET", "list"});
  ASSERT_FALSE(wrong);
  const auto* server_error = core::as<ServerError>(wrong.error());
  ASSERT_NE(server_error, nullptr) << wrong.error().text();
  EXPECT_TRUE(server_error->message.starts_with("WRONGTYPE"));
  EXPECT_TRUE(wrong.error().text().starts_with("redis: WRONGTYPE"));
  EXPECT_FALSE(core::is(wrong.error(), errUnavailable()));
  EXPECT_EQ(client->state(), State::Up);
  EXPECT_TRUE(client->command(bg(), {"PING"}));

  EXPECT_FALSE(client->command(bg(), std::initializer_list<std::string_view>{}));
}

TEST(RedisClient, AuthenticatesAndSelects) {
  struct Case {
    std::string_view name;
    RedisServer::Options server;
    std::string_view secret;
  };
  const Case cases[] = {
      {"password", {.password = "hunter2-pw"}, "hunter2-pw"},
      {"ACL user", {.password = "hunter2-default", .user = "app", .userPassword = "hunter2-app"}, "hunter2-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RedisServer server(c.server);
    ASSERT_EQ(server.start(), "");
    Watch watch;
    auto db3 = upClient(watch, server.url(3));
    auto db0 = upClient(watch, server.url(0));
    ASSERT_TRUE(db3->command(bg(), {"SET", "where", "three"}));
    auto there = db3->command(bg(), {"GET", "where"});
    auto notHere = db0->command(bg(), {"GET", "where"});
    ASSERT_TRUE(there && notHere);
    EXPECT_EQ(there->text, "three");
    EXPECT_TRUE(notHere->nil());
    auto who = db3->command(bg(), {"ACL", "WHOAMI"});
    ASSERT_TRUE(who) << who.error().text();
    EXPECT_EQ(who->text, c.server.user.empty() ? "default" : c.server.user);
    EXPECT_EQ(watch.log().find(c.secret), std::string::npos) << watch.log();
  }
}

TEST(RedisClient, WrongPasswordStaysDownAndNeverShowsIt) {
  RedisServer server({.password = "hunter2-right"});
  ASSERT_EQ(server.start(), "");
  Watch watch;
  const std::string url = "redis://:hunter2-wrong@127.0.0.1:" + std::to_string(server.port()) + "/0";
  auto client = Client::New(watch.options(url));
  ASSERT_TRUE(watch.waitFor(State::Down));
  auto r = client->command(bg(), {"PING"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::is(r.error(), errUnavailable()));
  EXPECT_NE(r.error().text().find("WRONGPASS"), std::string::npos) << r.error().text();
  EXPECT_NE(watch.log().find("unreachable"), std::string::npos) << watch.log();
  for (const std::string& text : {r.error().text(), watch.log()}) {
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  }
}

TEST(RedisClient, TimeoutAgainstAServerThatNeverAnswers) {
  {
    SCOPED_TRACE("silent from the start: never Up");
    SilentServer silent(false);
    Watch watch;
    auto client = Client::New(watch.options(silent.url(), 100ms));
    ASSERT_TRUE(watch.waitFor(State::Down));
    EXPECT_NE(watch.log().find("no answer within 100ms"), std::string::npos) << watch.log();
    EXPECT_EQ(client->state(), State::Down);
  }
  {
    SCOPED_TRACE("silent after the connect");
    SilentServer silent(true);
    Watch watch;
    auto client = upClient(watch, silent.url(), 100ms);
    auto r = client->command(bg(), {"GET", "k"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::is(r.error(), errUnavailable()));
    EXPECT_NE(r.error().text().find("no answer within 100ms"), std::string::npos) << r.error().text();
    // The timeout turns the client Down. This server answers the handshake,
    // so the reconnect thread may be Up again before we look: the outage
    // line is the lasting evidence, not state() at this moment.
    EXPECT_NE(watch.log().find("unreachable (no answer within 100ms"), std::string::npos) << watch.log();
  }
}

TEST(RedisClient, ContextEndsTheWait) {
  SilentServer silent(true);
  Watch watch;
  auto client = upClient(watch, silent.url(), 60s);

  {
    SCOPED_TRACE("cancelled");
    auto [ctx, cancel] = core::Context::background().withCancel();
    std::thread canceller([&, cancel = cancel] {
      [[maybe_unused]] auto e = core::Context::background().sleepFor(50ms);
      cancel();
    });
    auto r = client->command(ctx, {"GET", "k"});
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::is(r.error(), core::errCanceled())) << r.error().text();
    EXPECT_FALSE(core::is(r.error(), errUnavailable()));
  }
  {
    SCOPED_TRACE("deadline");
    auto [ctx, cancel] = core::Context::background().withTimeout(50ms);
    auto r = client->command(ctx, {"GET", "k"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::is(r.error(), core::errDeadlineExceeded())) << r.error().text();
  }
  // The caller gave up; the server did not fail.
  EXPECT_EQ(client->state(), State::Up);
}

TEST(RedisClient, CloseEndsACommandInFlight) {
  SilentServer silent(true);
  Watch watch;
  auto client = upClient(watch, silent.url(), 60s);
  core::Result<Reply> inFlight = core::Error::New("not run");
  std::thread caller([&] { inFlight = client->command(bg(), {"GET", "k"}); });
  [[maybe_unused]] auto slept = core::Context::background().sleepFor(50ms);
  client->close();
  caller.join();
  ASSERT_FALSE(inFlight);
  EXPECT_TRUE(core::is(inFlight.error(), errUnavailable())) << inFlight.error().text();
  auto after = client->command(bg(), {"PING"});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "redis: client closed");
  client->close();  // idempotent
}

TEST(RedisClient, DownWhileTheServerIsGoneUpWhenItReturns) {
  RedisServer server({.password = "hunter2-outage"});
  ASSERT_EQ(server.start(), "");
  Watch watch;
  auto client = upClient(watch, server.url());
  ASSERT_TRUE(client->command(bg(), {"SET", "k", "v"}));

  server.stop();
  auto lost = client->command(bg(), {"GET", "k"});
  ASSERT_FALSE(lost);
  EXPECT_TRUE(core::is(lost.error(), errUnavailable())) << lost.error().text();
  ASSERT_TRUE(watch.waitFor(State::Down));

  // While Down a command fails at once, from the state, without a connect.
  auto down = client->command(bg(), {"GET", "k"});
  ASSERT_FALSE(down);
  EXPECT_TRUE(core::is(down.error(), errUnavailable()));
  EXPECT_NE(down.error().text().find("reconnecting in the background"), std::string::npos) << down.error().text();

  ASSERT_EQ(server.start(), "");
  ASSERT_TRUE(client->waitUpForTest(kLongWait)) << watch.log();
  // The client turns Up before its state callback has run: wait for that too.
  ASSERT_TRUE(watch.waitFor(State::Up)) << watch.log();
  auto back = client->command(bg(), {"SET", "k", "again"});
  ASSERT_TRUE(back) << back.error().text();

  EXPECT_EQ(watch.states(), (std::vector<State>{State::Up, State::Down, State::Up}));
  const std::string log = watch.log();
  const std::string display = "redis://127.0.0.1:" + std::to_string(server.port()) + "/0";
  EXPECT_NE(log.find("redis: connected to " + display), std::string::npos) << log;
  EXPECT_NE(log.find("redis: " + display + " unreachable ("), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
}

TEST(RedisClient, AnIdleConnectionClosedByTheServerIsNoOutage) {
  RedisServer server;
  ASSERT_EQ(server.start(), "");
  Watch watch, otherWatch;
  auto client = upClient(watch, server.url());
  ASSERT_TRUE(client->command(bg(), {"SET", "k", "v"}));
  auto other = upClient(otherWatch, server.url());
  auto killed = other->command(bg(), {"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
  ASSERT_TRUE(killed) << killed.error().text();
  ASSERT_GE(killed->integer, 1);

  auto r = client->command(bg(), {"GET", "k"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->text, "v");
  EXPECT_EQ(watch.states(), std::vector<State>{State::Up});
}

TEST(RedisClient, EvalReloadsAFlushedScript) {
  RedisServer server;
  ASSERT_EQ(server.start(), "");
  Watch watch;
  auto client = upClient(watch, server.url());

  EXPECT_EQ(Script("return 1").sha1(), "e0e1f9fabfc9d4800c877a703b823ac0578ff8db");
  const Script add("return redis.call('INCRBY', KEYS[1], ARGV[1])");
  const std::vector<std::string> keys{"counter"}, args{"5"};
  for (long long want : {5, 10, 15}) {
    SCOPED_TRACE(want);
    auto r = client->eval(bg(), add, keys, args);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->integer, want);
    ASSERT_TRUE(client->command(bg(), {"SCRIPT", "FLUSH"}));
  }
  const Script failing("return redis.error_reply('BUSTED by script')");
  auto r = client->eval(bg(), failing, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "redis: BUSTED by script");
}

TEST(RedisClient, ThreadsShareAPoolOfTwo) {
  RedisServer server;
  ASSERT_EQ(server.start(), "");
  Watch watch;
  auto options = watch.options(server.url(), 10s);
  options.poolSize = 2;
  auto client = Client::New(options);
  ASSERT_TRUE(client->waitUpForTest(kLongWait));

  constexpr int kThreads = 8, kEach = 100;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (!client->command(bg(), {"INCR", "shared"})) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto total = client->command(bg(), {"GET", "shared"});
  ASSERT_TRUE(total);
  EXPECT_EQ(total->text, std::to_string(kThreads * kEach));
  auto clients = client->command(bg(), {"CLIENT", "LIST"});
  ASSERT_TRUE(clients);
  EXPECT_LE(std::count(clients->text.begin(), clients->text.end(), '\n'), 2) << clients->text;
}

TEST(RedisClient, TLS) {
  struct Case {
    std::string_view name;
    std::string certificateNames;
    bool trustCA;
    std::string_view wantInLog;  // "" when it connects
  };
  const Case cases[] = {
      {"verified", "DNS:localhost,IP:127.0.0.1", true, ""},
      {"unknown CA", "DNS:localhost,IP:127.0.0.1", false, "certificate was refused"},
      {"certificate for another host", "DNS:redis.invalid", true, "certificate was refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RedisServer server({.password = "hunter2-tls", .tls = true, .tlsNames = c.certificateNames});
    ASSERT_EQ(server.start(), "");
    Watch watch;
    Client::Options options = watch.options(server.tlsURL());
    if (c.trustCA) options.tlsCAFile = server.caFile();
    auto client = Client::New(std::move(options));
    if (!c.wantInLog.empty()) {
      ASSERT_TRUE(watch.waitFor(State::Down));
      EXPECT_NE(watch.log().find(c.wantInLog), std::string::npos) << watch.log();
      continue;
    }
    ASSERT_TRUE(client->waitUpForTest(kLongWait)) << watch.log();
    ASSERT_TRUE(client->command(bg(), {"SET", "over", "tls"}));
    auto r = client->command(bg(), {"GET", "over"});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->text, "tls");
    EXPECT_EQ(watch.log().find("hunter2"), std::string::npos);
  }
}

}  // namespace
}  // namespace velloran::redis
