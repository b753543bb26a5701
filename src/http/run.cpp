#include "http/run.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "core/stop_signals.hpp"
#include "core/strings.hpp"
#include "core/text_format.hpp"
#include "http/listener.hpp"
#include "http/oauth2_facade.hpp"
#include "http/proxy_protocol.hpp"
#include "http/server.hpp"
#include "mcp/stdio.hpp"

namespace velloran::http {

namespace net = boost::asio;

namespace {

using namespace std::chrono_literals;

// The two shutdown deadlines: for in-flight MCP calls, then for the HTTP
// connections still answering.
constexpr auto kShutdownDeadline = 5s;

// Threads serving sockets; MCP calls run on the transport's worker pool.
constexpr int kIOThreads = 2;

// serveLoop(): runs the loop until it is stopped. An exception out of one
// connection's handler is that connection's end, never the process's: it is
// logged and the loop goes on serving the others.
void serveLoop(net::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      core::logf(core::LogLevel::error, "http: a connection failed: {}; serving goes on", e.what());
    } catch (...) {
      core::logLine(core::LogLevel::error, "http: a connection failed; serving goes on");
    }
  }
}

// BindPlan: where the listener listens, and how the start-up line names it.
struct BindPlan {
  std::vector<std::string> addresses;  // empty: every interface
  bool skipMissing = false;            // the loopback pair: ::1 may be missing
};

// bindPlan(): the address of VELLORANAPI_HTTP_BIND when set; otherwise
// every interface in hosted mode, and the loopback addresses in local mode,
// where every caller spends the server's own key and no other host has any
// business connecting.
BindPlan bindPlan(const ServerOptions& opts) {
  if (!opts.BindAddress.empty()) return BindPlan{.addresses = {opts.BindAddress}};
  if (opts.Hosted) return BindPlan{};
  return BindPlan{.addresses = {"127.0.0.1", "::1"}, .skipMissing = true};
}

// listenText(): ":3000" for every interface, else each bound address.
std::string listenText(const BindPlan& plan, const Listener& listener, int port) {
  if (plan.addresses.empty()) return ":" + std::to_string(port);
  std::string out;
  for (const std::string& a : listener.addresses()) {
    if (!out.empty()) out += ", ";
    out += a;
  }
  return out;
}

// Outcome: the first error of the serving and shutdown tasks.
struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  core::Error servingErr;

  void fail(core::Error err) {
    std::lock_guard lock(mu);
    if (!servingErr) servingErr = std::move(err);
    stop = true;
    cv.notify_all();
  }
  void wake() {
    std::lock_guard lock(mu);
    stop = true;
    cv.notify_all();
  }
};

}  // namespace

std::optional<std::string> parseBindAddress(std::string_view text) {
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  boost::system::error_code ec;
  const net::ip::address addr = net::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return addr.to_string();
}

core::Error serveHTTP(const core::Context& ctx, std::shared_ptr<mcp::Server> server, const ServerOptions& opts,
                          std::vector<Cleanup> cleanups, RunHooks hooks) {
  if (!hooks.oauth2) hooks.oauth2 = newOAuth2Facade;
  auto ready = std::make_shared<std::atomic<bool>>(false);
  auto built = buildHandler(server, opts, ready, std::chrono::system_clock::now(), hooks);
  if (!built) return built.error();

  // On the heap: when a call outlives its cancellation, the loop (which its
  // thread may still post to) is left alive for the process to end at once.
  auto iocOwner = std::make_unique<net::io_context>(kIOThreads);
  net::io_context& ioc = *iocOwner;
  const bool proxy = opts.TrustProxyProtocol;
  auto listener = std::make_unique<Listener>(
      ioc, ListenerOptions{.handler = built->root, .maxBodyBytes = built->maxBodyBytes, .proxyProtocol = proxy});
  const BindPlan plan = bindPlan(opts);
  auto port = listener->bind(plan.addresses, static_cast<unsigned short>(opts.Port), plan.skipMissing);
  if (!port) return core::Wrap("bind HTTP listener", port.error());
  const std::string addr = listenText(plan, *listener, opts.Port);
  if (proxy) {
    core::logLine(
        core::LogLevel::warn,
        "PROXY protocol trust ENABLED (VELLORANAPI_HTTP_TRUST_PROXY_PROTOCOL): listener REQUIRES a PROXY header; raw "
        "connections are rejected before the HTTP layer, so they appear in NO request log. EVERY client must send "
        "it, not just the front proxy (nginx stream: proxy_protocol on) \xE2\x80\x94 any internal client connecting "
        "raw to this port is now silently refused (see #339).");
  }

  Outcome outcome;
  auto onCancel = ctx.onCancel([&outcome] { outcome.wake(); });

  // Serving task.
  core::logf("Starting HTTP server on {}...", addr);
  if (opts.Port == 0) core::logf("HTTP server listening on port {}", *port);
  if (hooks.onListening) hooks.onListening(*port);
  ready->store(true);
  listener->start([&outcome, ready](core::Error err) {
    ready->store(false);
    outcome.fail(core::Wrap("error starting HTTP server", err));
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < kIOThreads; ++i) threads.emplace_back([&ioc] { serveLoop(ioc); });
  auto work = net::make_work_guard(ioc);

  // Shutdown task: waits for the signal (or a serving failure).
  {
    std::unique_lock lock(outcome.mu);
    outcome.cv.wait(lock, [&] { return outcome.stop || ctx.done(); });
  }
  core::Error shutdownErr;
  bool runCleanups = false;
  ready->store(false);
  core::logLine("Shutting down HTTP server...");
  if (auto err = built->transport->shutdown(kShutdownDeadline)) {
    shutdownErr = core::Wrap("error shutting down MCP server", err);
    listener->shutdown(0ms);
  } else if (!listener->shutdown(kShutdownDeadline)) {
    core::logLine(
        core::LogLevel::error,
        "HTTP server couldn't shut down due to active connections. Will force shutdown by dropping connections, then "
        "exiting.");
  } else {
    core::logLine("HTTP server shut down successfully, bye!");
    runCleanups = true;
  }

  // No call may outlive the sockets: the workers return (their calls were
  // drained, or are cancelled now) while the I/O threads still deliver what
  // they post.
  const bool joined = built->transport->stop(kShutdownDeadline);
  work.reset();
  ioc.stop();
  for (auto& t : threads) t.join();
  if (!joined) {
    // A call ignored its cancellation. What its thread may still touch (the
    // transport, the connections, the loop) stays alive, and the caller ends
    // the process at once, without static destructors.
    core::logLine(core::LogLevel::error, "Shutdown: a call was still running after the shutdown deadline; exiting without waiting for it");
    (void)new std::shared_ptr<mcp::StreamableHttp>(std::move(built->transport));
    (void)listener.release();
    (void)iocOwner.release();
    return core::Wrap("server error", mcp::errWorkersStillRunning());
  }
  listener.reset();
  built->root = nullptr;
  built->transport.reset();

  if (runCleanups) {
    for (std::size_t i = 0; i < cleanups.size(); ++i) {
      if (auto err = cleanups[i] ? cleanups[i]() : core::Error()) {
        core::logf(core::LogLevel::warn, "cleanup[{}] error (non-fatal): {}", i, err.text());
      }
    }
  }
  std::lock_guard lock(outcome.mu);
  if (outcome.servingErr) return core::Wrap("server error", outcome.servingErr);
  if (shutdownErr) return core::Wrap("server error", shutdownErr);
  return {};
}

core::Error RunHTTPServer(std::shared_ptr<mcp::Server> server, const ServerOptions& opts,
                          std::vector<Cleanup> cleanups) {
  auto [ctx, cancel] = core::Context::background().withCancel();
  core::Error err;
  {
    const core::StopSignals signals(cancel);  // SIGINT and SIGTERM end the run
    err = serveHTTP(ctx, std::move(server), opts, std::move(cleanups));
  }
  cancel();
  return err;
}

}  // namespace velloran::http
