#include "mcp/stdio.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "mcp/server.hpp"
#include "mcp/worker_pool.hpp"

namespace velloran::mcp {

namespace {

using namespace std::chrono_literals;

// The wake pipe of the session that handles SIGINT and SIGTERM.
std::atomic<int> gSignalWakeFd{-1};

extern "C" void onStopSignal(int) {
  const int saved = errno;
  const int fd = gSignalWakeFd.load();
  if (fd >= 0) {
    const char c = 's';
    [[maybe_unused]] const ssize_t n = ::write(fd, &c, 1);
  }
  errno = saved;
}

core::Error sysError(std::string_view what, int err) {
  return core::Error::New(std::string(what) + ": " + std::strerror(err));
}

// A progress line and the final answer written back to back can reach the
// client in one read; some clients then handle the progress only after the
// request closed and drop it. The answer waits this long after a progress line.
constexpr auto kProgressSpacing = 15ms;

class Session {
 public:
  Session(int outFd, int wakeRead, int wakeWrite) : outFd_(outFd), wakeRead_(wakeRead), wakeWrite_(wakeWrite) {}
  ~Session() {
    ::close(wakeRead_);
    ::close(wakeWrite_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  int wakeReadFd() const { return wakeRead_; }
  int wakeWriteFd() const { return wakeWrite_; }

  void wake() {
    const char c = 'w';
    [[maybe_unused]] const ssize_t n = ::write(wakeWrite_, &c, 1);
  }

  // writeLine(): `message` and a newline, whole, under the lock.
  void writeLine(std::string_view message) {
    std::lock_guard lock(writeMu_);
    if (closed_) return;
    char nl = '\n';
    iovec iov[2] = {{const_cast<char*>(message.data()), message.size()}, {&nl, 1}};
    int count = 2;
    iovec* cur = iov;
    while (count > 0) {
      const ssize_t n = ::writev(outFd_, cur, count);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          pollfd p{outFd_, POLLOUT, 0};
          (void)::poll(&p, 1, -1);
          continue;
        }
        // The client closed its end (EPIPE): the session is over. Anything
        // else is a real failure worth reporting.
        if (errno != EPIPE) writeErr_ = sysError("write to standard output", errno);
        closed_ = true;
        wake();
        return;
      }
      auto left = static_cast<std::size_t>(n);
      while (count > 0 && left >= cur->iov_len) {
        left -= cur->iov_len;
        ++cur;
        --count;
      }
      if (count > 0) {
        cur->iov_base = static_cast<char*>(cur->iov_base) + left;
        cur->iov_len -= left;
      }
    }
  }

  void closeOutput() {
    std::lock_guard lock(writeMu_);
    closed_ = true;
  }
  bool outputClosed() {
    std::lock_guard lock(writeMu_);
    return closed_;
  }
  core::Error writeError() {
    std::lock_guard lock(writeMu_);
    return writeErr_;
  }

 private:
  const int outFd_;
  const int wakeRead_;
  const int wakeWrite_;
  std::mutex writeMu_;
  bool closed_ = false;
  core::Error writeErr_;
};

class RequestSink final : public Sink {
 public:
  explicit RequestSink(std::shared_ptr<Session> session) : session_(std::move(session)) {}

  void notify(std::string message) override {
    if (abandoned_.load()) return;
    session_->writeLine(message);
    lastNotify_.store(std::chrono::steady_clock::now().time_since_epoch().count());
  }

  void reply(std::string message) override {
    if (abandoned_.load()) return;
    if (const auto last = lastNotify_.load(); last != 0) {
      const auto since = std::chrono::steady_clock::now().time_since_epoch() -
                         std::chrono::steady_clock::duration(last);
      if (since < kProgressSpacing) std::this_thread::sleep_for(kProgressSpacing - since);
    }
    if (abandoned_.load()) return;
    session_->writeLine(message);
  }

  // abandon(): nothing more is written for this request.
  void abandon() { abandoned_.store(true); }

 private:
  std::shared_ptr<Session> session_;
  std::atomic<bool> abandoned_{false};
  std::atomic<std::chrono::steady_clock::rep> lastNotify_{0};
};

// InFlight: requests that notifications/cancelled can reach, by id.
class InFlight {
 public:
  struct Entry {
    core::CancelFunc cancel;
    std::shared_ptr<RequestSink> sink;
    std::uint64_t seq = 0;
  };

  std::uint64_t add(const std::string& key, core::CancelFunc cancel, std::shared_ptr<RequestSink> sink) {
    std::lock_guard lock(mu_);
    const std::uint64_t seq = ++seq_;
    entries_[key] = Entry{std::move(cancel), std::move(sink), seq};
    return seq;
  }

  void remove(const std::string& key, std::uint64_t seq) {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end() && it->second.seq == seq) entries_.erase(it);
  }

  // cancel(): the client gave up on this request: no answer, context cancelled.
  void cancel(const std::string& key) {
    Entry e;
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(key);
      if (it == entries_.end()) return;  // unknown or finished
      e = std::move(it->second);
      entries_.erase(it);
    }
    e.sink->abandon();
    e.cancel();
  }

  void cancelAll() {
    std::unordered_map<std::string, Entry> all;
    {
      std::lock_guard lock(mu_);
      all.swap(entries_);
    }
    for (auto& [key, e] : all) {
      e.sink->abandon();
      e.cancel();
    }
  }

 private:
  std::mutex mu_;
  std::uint64_t seq_ = 0;
  std::unordered_map<std::string, Entry> entries_;
};

// cancelledKey(): the in-flight key named by a notifications/cancelled.
std::optional<std::string> cancelledKey(const Message& msg) {
  const boost::json::value* id = msg.params.if_contains("requestId");
  if (id == nullptr) return std::nullopt;
  if (id->is_string()) return RequestId::ofString(id->get_string()).json();
  if (id->is_int64()) return RequestId::ofInteger(id->get_int64()).json();
  if (id->is_uint64()) return std::to_string(id->get_uint64());
  return std::nullopt;
}

// The sink of messages answered on the reader thread.
class DirectSink final : public Sink {
 public:
  explicit DirectSink(Session& s) : s_(s) {}
  void notify(std::string message) override { s_.writeLine(message); }
  void reply(std::string message) override { s_.writeLine(message); }

 private:
  Session& s_;
};

class SignalScope {
 public:
  SignalScope(bool stopSignals, int wakeFd) : stopSignals_(stopSignals) {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ::sigaction(SIGPIPE, &ign, &oldPipe_);  // a closed stdout shows up as EPIPE
    if (!stopSignals_) return;
    gSignalWakeFd.store(wakeFd);
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &oldInt_);
    ::sigaction(SIGTERM, &sa, &oldTerm_);
  }
  ~SignalScope() {
    if (stopSignals_) {
      ::sigaction(SIGINT, &oldInt_, nullptr);
      ::sigaction(SIGTERM, &oldTerm_, nullptr);
      gSignalWakeFd.store(-1);
    }
    ::sigaction(SIGPIPE, &oldPipe_, nullptr);
  }
  SignalScope(const SignalScope&) = delete;
  SignalScope& operator=(const SignalScope&) = delete;

 private:
  bool stopSignals_;
  struct sigaction oldPipe_ {};
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
};

class Reader {
 public:
  Reader(std::shared_ptr<const Server> server, const core::Context& ctx, const StdioOptions& opts,
         std::shared_ptr<Session> session)
      : server_(std::move(server)),
        ctx_(ctx),
        opts_(opts),
        session_(std::move(session)),
        pool_(WorkerPool::Options{.maxThreads = opts.maxWorkers}) {}

  ~Reader() { inFlight_->cancelAll(); }

  core::Error run() {
    std::string chunk(64 * 1024, '\0');
    pollfd fds[2] = {{opts_.inFd, POLLIN, 0}, {session_->wakeReadFd(), POLLIN, 0}};
    for (;;) {
      if (ctx_.done() || session_->outputClosed()) return {};
      fds[0].revents = fds[1].revents = 0;
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return sysError("poll standard input", errno);
      }
      if (fds[1].revents != 0) return {};  // a stop signal, the context ended, or stdout closed
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::read(opts_.inFd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return sysError("read standard input", errno);
      }
      if (n == 0) {  // end of input; a last line without a newline still counts
        if (!discarding_ && !pending_.empty()) handleLine(pending_);
        return {};
      }
      consume(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    }
  }

 private:
  void consume(std::string_view data) {
    while (!data.empty()) {
      const std::size_t nl = data.find('\n');
      const std::string_view part = data.substr(0, nl);
      if (nl == std::string_view::npos) {
        if (!discarding_) {
          pending_.append(part);
          if (pending_.size() > opts_.maxLineBytes) {
            discarding_ = true;
            std::string().swap(pending_);
          }
        }
        return;
      }
      data.remove_prefix(nl + 1);
      if (discarding_) {
        discarding_ = false;
        tooLong();
        continue;
      }
      if (pending_.empty()) {
        if (part.size() > opts_.maxLineBytes) {
          tooLong();
        } else {
          handleLine(part);
        }
        continue;
      }
      pending_.append(part);
      if (pending_.size() > opts_.maxLineBytes) {
        tooLong();
      } else {
        handleLine(pending_);
      }
      pending_.clear();
      if (pending_.capacity() > (1u << 20)) std::string().swap(pending_);
    }
  }

  void tooLong() {
    session_->writeLine(writeErrorResponse(
        RequestId(), code::kInvalidRequest,
        "Invalid Request: a message line may hold at most " + std::to_string(opts_.maxLineBytes) + " bytes"));
  }

  void handleLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;  // blank

    Message msg = parseMessage(line);
    switch (msg.kind) {
      case Message::Kind::Response: return;
      case Message::Kind::Invalid:
        server_->handle(ctx_, std::move(msg), std::make_shared<DirectSink>(*session_));
        return;
      case Message::Kind::Notification:
        if (msg.method == "notifications/cancelled" && !msg.rejection) {
          if (auto key = cancelledKey(msg)) inFlight_->cancel(*key);
        }
        server_->handle(ctx_, std::move(msg), nullptr);
        return;
      case Message::Kind::Request: break;
    }
    // Everything but tool calls is answered from memory at once, in the
    // order read; tool calls (and held-open subscriptions) may wait on the
    // network, so they run on the pool.
    if (msg.method != "tools/call" && msg.method != "subscriptions/listen") {
      server_->handle(ctx_, std::move(msg), std::make_shared<DirectSink>(*session_));
      return;
    }

    auto childAndCancel = ctx_.withCancel();
    core::Context child = std::move(childAndCancel.first);
    core::CancelFunc cancel = std::move(childAndCancel.second);
    auto sink = std::make_shared<RequestSink>(session_);
    const RequestId id = msg.id;
    const std::string key = id.json();
    const std::uint64_t seq = inFlight_->add(key, cancel, sink);
    auto task = [server = server_, ctx = child, cancel, sink, inFlight = inFlight_, key, seq,
                 msg = std::move(msg)]() mutable {
      server->handle(ctx, std::move(msg), sink);
      inFlight->remove(key, seq);
      cancel();  // release the child context
    };
    if (!pool_.submit(std::move(task))) {
      inFlight_->remove(key, seq);
      cancel();
      session_->writeLine(writeErrorResponse(id, code::kInternalError, "Internal error: no worker available"));
    }
  }

  std::shared_ptr<const Server> server_;
  const core::Context& ctx_;
  const StdioOptions& opts_;
  std::shared_ptr<Session> session_;
  std::shared_ptr<InFlight> inFlight_ = std::make_shared<InFlight>();
  WorkerPool pool_;
  std::string pending_;
  bool discarding_ = false;
};

}  // namespace

core::Error serveStdio(std::shared_ptr<const Server> server, const core::Context& ctx, StdioOptions options) {
  if (!server) return core::Error::New("serve stdio: no server");
  if (options.maxLineBytes == 0) options.maxLineBytes = kMaxStdioLineBytes;
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return sysError("create wake pipe", errno);
  auto session = std::make_shared<Session>(options.outFd, wake[0], wake[1]);

  SignalScope signals(options.handleSignals, session->wakeWriteFd());
  core::Error err;
  {
    auto onCancel = ctx.onCancel([session] { session->wake(); });
    Reader reader(server, ctx, options, session);
    err = reader.run();
    // Whatever ended serving, the requests still running are abandoned.
    session->closeOutput();
  }
  if (err) return err;
  return session->writeError();
}

}  // namespace velloran::mcp
