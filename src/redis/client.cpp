/*
 * Runs Redis commands over a bounded pool of connections while a background thread restores
 * contact with the server. A call encodes its arguments, takes an idle connection or opens one,
 * makes one round trip and gives the connection back. A failure to reach the server turns the
 * client Down: idle connections are dropped and new calls fail at once, until the background
 * thread connects and puts the first connection into the pool. Pool, counts and state change under
 * one mutex, which is released for connecting, polling, logging and callbacks. The client starts
 * Down, and closing it is final.
 */
#include "redis/client.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_set>

#include "core/hex.hpp"
#include "core/no_destructor.hpp"
#include "core/strings.hpp"
#include "core/text_format.hpp"
#include "redis/connection.hpp"

namespace velloran::redis {

using detail::Address;
using detail::Connection;
using detail::Limits;
using Clock = std::chrono::steady_clock;

// A sentinel: callers find it with core::is beneath the wrapped text that names the server and the
// reason.
const core::Error& errUnavailable() {
  static const core::NoDestructor<core::Error> e(core::Error::New("redis: server unavailable"));
  return *e;
}

// EVALSHA names a script by the hex SHA-1 of its source, so the digest must cover exactly the
// bytes that SCRIPT LOAD later sends.
Script::Script(std::string source) : source_(std::move(source)) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(source_.data(), source_.size(), digest, &length, EVP_sha1(), nullptr) != 1) throw std::bad_alloc();
  sha1_ = core::hexEncode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

struct Client::Impl {
  explicit Impl(Options o)
      : options(std::move(o)),
        logger(options.logger != nullptr ? *options.logger : core::processLogger()),
        display(options.endpoint.display()) {
    // A pool of 0 could never open a connection, and a backoff of 0 would stay 0 when doubled, so
    // the retry loop would spin. The maximum is raised last, against the corrected minimum.
    options.poolSize = std::max<std::size_t>(options.poolSize, 1);
    options.backoffMin = std::max(options.backoffMin, std::chrono::milliseconds(1));
    options.backoffMax = std::max(options.backoffMax, options.backoffMin);
    auto [ctx, cancel] = core::Context::background().withCancel();
    lifetime = std::move(ctx);
    cancelLifetime = std::move(cancel);
    if (options.endpoint.tls) setUpTLS();
  }

  ~Impl() {
    if (tls != nullptr) SSL_CTX_free(tls);
  }

  // The client's TLS settings: TLS 1.2 at least, the server's certificate
  // verified against the system store and the operator's CA file.
  void setUpTLS() {
    tls = SSL_CTX_new(TLS_client_method());
    if (tls == nullptr) {
      tlsSetupError = "cannot set up TLS";
      return;
    }
    SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION);
    SSL_CTX_set_verify(tls, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(tls);
    const std::string& caFile = options.tlsCAFile;
    if (!caFile.empty() && SSL_CTX_load_verify_locations(tls, caFile.c_str(), nullptr) != 1) {
      ERR_clear_error();
      tlsSetupError = fmt::format("cannot read the CA certificates in {} (VELLORANAPI_REDIS_TLS_CA_FILE)",
                                  core::quote(caFile));
    }
    // OpenSSL queues errors per thread; entries left here could be taken for the failure of a
    // later TLS call on this thread.
    ERR_clear_error();
  }

  // The earlier of the two deadlines wins: with a timeout of 5 s and 2 s left on the context, the
  // call gets 2 s.
  Limits limitsFor(const core::Context& ctx) const {
    core::SteadyTime deadline = Clock::now() + options.timeout;
    if (const auto d = ctx.deadline(); d && *d < deadline) deadline = *d;
    return Limits{deadline, ctx, closing, options.timeout};
  }

  // describe(): a failure to reach the server, naming it.
  core::Error describe(const core::Error& err) const {
    if (!core::is(err, errUnavailable()) || err == detail::errClosed()) return err;
    return core::Wrap("redis: " + display, err);
  }

  // Reads lastReason, so the caller must hold mu. The reason is empty until a first attempt has
  // failed, and again after a successful reconnect.
  core::Error downError() const {
    if (lastReason.empty()) return core::WrapText("redis: " + display + ": not connected yet", errUnavailable());
    return core::WrapText(fmt::format("redis: {}: unreachable ({}); reconnecting in the background", display, lastReason),
                          errUnavailable());
  }

  // Each pass of the loop looks at the state afresh, since it may have changed whenever the lock
  // was released. A returned connection is listed in busy and must go back through release().
  core::Result<std::unique_ptr<Connection>> acquire(const Limits& limits) {
    bool wakeupSet = false;
    core::Context::Registration wakeup;  // before the lock, so it is released after it
    std::unique_lock lock(mu);
    for (;;) {
      if (closing) return detail::errClosed();
      if (state == State::Down) return downError();
      if (!idle.empty()) {
        std::unique_ptr<Connection> c = std::move(idle.back());
        idle.pop_back();
        lock.unlock();
        const bool alive = c->alive();  // one poll(), outside the lock
        if (!alive) c.reset();
        lock.lock();
        if (alive && !closing) {
          busy.insert(c.get());
          return c;
        }
        // The dead connection gives up its slot, and the next pass tries another idle one or opens
        // a replacement.
        --open;
        continue;
      }
      if (open < options.poolSize) {
        // The slot is taken before unlocking, so callers opening at the same time cannot pass the
        // limit together: with a pool of 4 and 3 open, the first caller makes it 4 and the second
        // waits.
        ++open;
        const std::vector<Address> to = addresses;
        lock.unlock();
        auto c = Connection::open(options.endpoint, to, tls, limits);
        lock.lock();
        if (!c || closing) {
          --open;
          // The slot reserved above is free again, so one waiter may try to open in its place.
          poolCv.notify_one();
          lock.unlock();
          if (!c) return fail(c.error());
          return detail::errClosed();
        }
        busy.insert(c->get());
        return std::move(*c);
      }
      if (auto err = limits.ctx.err()) return core::Wrap("redis: waiting for a connection", err);
      // Returned without going through fail(): a pool with all its connections in use is no sign
      // of a lost server and must not turn the client Down.
      if (Clock::now() >= limits.deadline) {
        return core::WrapText(fmt::format("redis: {}: no pooled connection free within {}", display,
                                          core::formatDuration(options.timeout)),
                              errUnavailable());
      }
      // Registered only once a wait is needed. The callback takes mu, so the lock is released
      // around the registration, and the loop starts over because a connection may have come back
      // or the context ended meanwhile.
      if (!wakeupSet) {
        wakeupSet = true;
        lock.unlock();
        wakeup = limits.ctx.onCancel([this] {
          std::lock_guard g(mu);
          poolCv.notify_all();
        });
        lock.lock();
        continue;
      }
      poolCv.wait_until(lock, limits.deadline);
    }
  }

  // The pointer leaves busy under mu before the connection can be destroyed, because close() wakes
  // the connections in that set under the same lock. A healthy connection is still dropped when
  // the client went Down while it was in use.
  void release(std::unique_ptr<Connection> c, bool healthy) {
    {
      std::lock_guard lock(mu);
      busy.erase(c.get());
      if (healthy && !closing && state == State::Up) {
        idle.push_back(std::move(c));
      } else {
        --open;
      }
    }
    poolCv.notify_one();
    c.reset();  // a dropped connection is closed outside the lock
  }

  // fail(): a failure of an exchange: one to reach the server turns the
  // client Down (not when the caller or close() cut it short).
  core::Error fail(const core::Error& err) {
    if (core::is(err, errUnavailable()) && err != detail::errClosed()) markDown(err.text());
    return describe(err);
  }

  // Makes one attempt and never resends: after a failure midway the server may already have run
  // the command.
  core::Result<Reply> run(const core::Context& ctx, std::string_view command) {
    const Limits limits = limitsFor(ctx);
    auto conn = acquire(limits);
    // acquire() has already named the server in its errors and marked the client Down where
    // needed, so fail() is not applied again.
    if (!conn) return conn.error();
    auto reply = (*conn)->roundTrip(command, limits);
    // An error reply from the server is still a complete exchange, so the connection goes back to
    // the pool and the client stays Up.
    const bool healthy = reply.ok() || core::as<ServerError>(reply.error()) != nullptr;
    release(std::move(*conn), healthy);
    if (healthy) return reply;
    return fail(reply.error());
  }

  // Only the first of several failing calls gets past the state check, so an outage is logged once
  // here. Busy connections stay counted in open until release() drops them.
  void markDown(const std::string& reason) {
    std::vector<std::unique_ptr<Connection>> drop;
    {
      std::lock_guard lock(mu);
      if (closing || state == State::Down) return;
      state = State::Down;
      lastReason = reason;
      // Keeps the reconnect thread from logging the same outage again when its first attempt
      // fails.
      outageReported = true;
      drop.swap(idle);
      open -= drop.size();
    }
    poolCv.notify_all();
    stateCv.notify_all();
    logger.printf(core::LogLevel::warn, "redis: {} unreachable ({}); retrying with backoff", display, reason);
    notify();
  }

  // notify(): tells onStateChange the state now, when it differs from what
  // it was last told (so a late call never reports a stale state).
  void notify() {
    if (!options.onStateChange) return;
    std::lock_guard lock(notifyMu);
    // The state is read under notifyMu, so a thread that was overtaken reports the current state
    // or nothing. It is recorded before the callback, which may re-enter through a command that
    // fails; hence the recursive mutex.
    const State now = state.load();
    if (delivered == now) return;
    delivered = now;
    options.onStateChange(now);
  }

  // Resolves the name on each attempt, so a server that moved to another address is found. The
  // addresses go back through the parameter for the caller to store under mu.
  core::Result<std::unique_ptr<Connection>> attempt(std::vector<Address>& resolved) {
    if (!tlsSetupError.empty()) return core::WrapText(tlsSetupError, errUnavailable());
    auto found = detail::resolve(options.endpoint);
    if (!found) return found.error();
    resolved = std::move(*found);
    return Connection::open(options.endpoint, resolved, tls, limitsFor(lifetime));
  }

  // reconnectLoop(): the background thread. Waits while Up; while Down,
  // connects with exponential backoff and jitter until it succeeds or the
  // client closes.
  void reconnectLoop() {
    std::minstd_rand random(std::random_device{}());
    std::chrono::milliseconds backoff = options.backoffMin;
    std::unique_lock lock(mu);
    for (;;) {
      // The condition is tested before sleeping, and the client starts Down, so the first attempt
      // is made at once.
      stateCv.wait(lock, [&] { return closing || state == State::Down; });
      if (closing) return;
      lock.unlock();
      std::vector<Address> resolved;
      auto c = attempt(resolved);
      lock.lock();
      if (closing) {
        lock.unlock();  // `c` is closed outside the lock
        return;
      }
      if (c) {
        addresses = std::move(resolved);
        idle.push_back(std::move(*c));
        ++open;
        state = State::Up;
        lastReason.clear();
        outageReported = false;
        backoff = options.backoffMin;
        lock.unlock();
        logger.printf("redis: connected to {}", display);
        poolCv.notify_all();
        stateCv.notify_all();
        notify();
        lock.lock();
        continue;
      }
      lastReason = c.error().text();
      // True only for a client that has not connected yet, since markDown() reports the later
      // outages itself.
      if (!outageReported) {
        outageReported = true;
        const std::string reason = lastReason;
        lock.unlock();
        logger.printf(core::LogLevel::warn, "redis: {} unreachable ({}); retrying with backoff", display, reason);
        notify();
        lock.lock();
      }
      // Half the backoff plus a random share of the other half, never below the minimum.
      using Rep = std::chrono::milliseconds::rep;
      // With a minimum of 100 ms, the first draw of 50 to 100 ms is raised to 100. The next
      // backoff of 200 draws 100 to 200 ms, and 400 draws 200 to 400, up to the maximum.
      const Rep drawn = std::uniform_int_distribution<Rep>(backoff.count() / 2, backoff.count())(random);
      const std::chrono::milliseconds delay = std::max(options.backoffMin, std::chrono::milliseconds(drawn));
      // The lock is free during the wait, and only close() ends it early; other notifications
      // leave the delay running.
      stateCv.wait_for(lock, delay, [&] { return closing.load(); });
      backoff = std::min(backoff * 2, options.backoffMax);
    }
  }

  void close() {
    std::vector<std::unique_ptr<Connection>> drop;
    {
      std::lock_guard lock(mu);
      closing = true;
      state = State::Down;
      drop.swap(idle);
      open -= drop.size();
      // Wakes the calls still using a connection; they give it back through release(), which drops
      // it now that closing is set.
      for (Connection* c : busy) c->wake();
    }
    // Ends a connect the background thread may be in, which the join below would otherwise wait
    // out until its deadline.
    cancelLifetime();
    poolCv.notify_all();
    stateCv.notify_all();
    // Lets one caller join while another waits and then finds the thread no longer joinable.
    std::lock_guard lock(joinMu);
    if (reconnector.joinable() && reconnector.get_id() != std::this_thread::get_id()) reconnector.join();
  }

  // Must stay declared before logger and display, which are initialised from it.
  Options options;
  core::Logger& logger;
  const std::string display;
  SSL_CTX* tls = nullptr;
  std::string tlsSetupError;
  core::Context lifetime = core::Context::background();  // cancelled by close(): ends a connect in progress
  core::CancelFunc cancelLifetime;

  std::atomic<bool> closing{false};
  // Written under mu; being atomic, it can be read without that lock by state() and notify().
  std::atomic<State> state{State::Down};

  std::mutex mu;  // guards what follows; never held across I/O
  std::condition_variable poolCv;   // a connection came back, or the state changed
  std::condition_variable stateCv;  // the state changed, or close()
  std::vector<std::unique_ptr<Connection>> idle;
  std::unordered_set<Connection*> busy;
  std::size_t open = 0;  // idle, busy and being opened
  std::vector<Address> addresses;  // resolved by the last successful reconnect
  std::string lastReason;
  bool outageReported = false;

  std::recursive_mutex notifyMu;
  // Empty until the first report, so an initial Down is delivered too.
  std::optional<State> delivered;

  std::mutex joinMu;
  std::thread reconnector;
};

// Returns without waiting for the server; commands sent before the first connection fail with "not
// connected yet". The thread holds a plain pointer to Impl, so it starts once Impl is complete and
// is joined by close().
std::shared_ptr<Client> Client::New(Options options) {
  std::shared_ptr<Client> client(new Client());
  client->impl_ = std::make_shared<Impl>(std::move(options));
  Impl* impl = client->impl_.get();
  impl->reconnector = std::thread([impl] { impl->reconnectLoop(); });
  return client;
}

Client::~Client() {
  // impl_ is null when building Impl threw inside New.
  if (impl_) close();
}

namespace {

core::Error emptyCommand() { return core::Error::New("redis: empty command"); }

// Takes strings and string views alike. The arrays only point into args, and the explicit lengths
// let arguments contain zero bytes.
template <class Range>
std::string encode(const Range& args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (const auto& a : args) {
    argv.push_back(a.empty() ? "" : a.data());  // hiredis copies with memcpy: never a null pointer
    lengths.push_back(a.size());
  }
  return detail::formatCommand(argv.size(), argv.data(), lengths.data());
}

}  // namespace

core::Result<Reply> Client::command(const core::Context& ctx, std::span<const std::string> args) {
  if (args.empty()) return emptyCommand();
  return impl_->run(ctx, encode(args));
}

core::Result<Reply> Client::command(const core::Context& ctx, std::initializer_list<std::string_view> args) {
  if (args.size() == 0) return emptyCommand();
  return impl_->run(ctx, encode(args));
}

// Sends EVALSHA first, so the source travels only when the server lacks it. Two keys and one
// argument become EVALSHA, the hash, 2, key, key, argument; the count tells the server where the
// keys end.
core::Result<Reply> Client::eval(const core::Context& ctx, const Script& script, std::span<const std::string> keys,
                                 std::span<const std::string> args) {
  std::vector<std::string> argv;
  argv.reserve(3 + keys.size() + args.size());
  argv.insert(argv.end(), {"EVALSHA", script.sha1(), std::to_string(keys.size())});
  argv.insert(argv.end(), keys.begin(), keys.end());
  argv.insert(argv.end(), args.begin(), args.end());
  auto reply = command(ctx, argv);
  const auto* server = reply ? nullptr : core::as<ServerError>(reply.error());
  // Failures to reach the server and other error replies go straight back. NOSCRIPT means nothing
  // was run, so repeating the command cannot apply it twice.
  if (server == nullptr || !core::startsWith(server->message, "NOSCRIPT")) return reply;
  // The server does not know the script (restarted, or SCRIPT FLUSH): load it.
  if (auto loaded = command(ctx, {"SCRIPT", "LOAD", script.source()}); !loaded) return loaded.error();
  // This result is final, even if it is NOSCRIPT again, so a call loads the script at most once.
  return command(ctx, argv);
}

State Client::state() const { return impl_->state.load(); }

bool Client::waitUpForTest(std::chrono::milliseconds deadline) const {
  std::unique_lock lock(impl_->mu);
  // close() ends the wait as well, and the result is then false.
  impl_->stateCv.wait_for(lock, deadline, [&] { return impl_->closing || impl_->state == State::Up; });
  return !impl_->closing && impl_->state == State::Up;
}

void Client::close() { impl_->close(); }

}  // namespace velloran::redis
