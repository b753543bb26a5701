#include "mcp/stdio.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "core/no_destructor.hpp"
#include "core/stop_signals.hpp"
#include "core/worker_pool.hpp"
#include "mcp/line_splitter.hpp"
#include "mcp/server.hpp"

namespace velloran::mcp {

const core::Error& errWorkersStillRunning() {
  static const core::NoDestructor<core::Error> e(
      core::Error::New("calls were still running when the shutdown deadline passed"));
  return *e;
}

namespace {

// watchesTasks(): a subscription that names tasks of a server that serves
// them (it then runs until those tasks end).
bool watchesTasks(const Server& server, const Message& msg) {
  if (msg.method != "subscriptions/listen" || !server.servesTasks()) return false;
  const boost::json::value* n = msg.params.if_contains("notifications");
  return n != nullptr && n->is_object() && n->get_object().contains("taskIds");
}

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

core::Error sysError(std::string_view what, int err) {
  return core::Error::New(std::string(what) + ": " + std::strerror(err));
}

// A pipe whose read end wakes a poll: a signal, a cancelled context, a closed
// output.
class WakePipe {
 public:
  WakePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      read_ = fds[0];
      write_ = fds[1];
    } else {
      err_ = errno;
    }
  }
  ~WakePipe() {
    if (read_ >= 0) ::close(read_);
    if (write_ >= 0) ::close(write_);
  }
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  int error() const { return err_; }
  int readFd() const { return read_; }
  int writeFd() const { return write_; }
  void wake() {
    const char c = 'w';
    [[maybe_unused]] const ssize_t n = ::write(write_, &c, 1);
  }

 private:
  int read_ = -1;
  int write_ = -1;
  int err_ = 0;
};

// Output: standard output. Messages are written whole and in order, each
// followed by a newline. Whoever pushes a message writes it at once when
// nothing is queued and the client takes it without waiting (the common
// case: no hand-off to another thread); whatever the client does not take
// at once goes to the writer thread, which waits for the descriptor to be
// writable and writes no more than it can take at once, so that it can give
// up at any moment. Nobody ever blocks on a client that stops reading.
class Output {
 public:
  // `onClosed` runs (on the thread that found out) when the client stops
  // taking output.
  Output(int fd, std::function<void()> onClosed) : fd_(fd), onClosed_(std::move(onClosed)) {
    struct stat st {};
    if (::fstat(fd_, &st) == 0) {
      if (S_ISFIFO(st.st_mode)) mode_ = Mode::Pipe;
      if (S_ISSOCK(st.st_mode)) mode_ = Mode::Socket;
      if (S_ISREG(st.st_mode)) mode_ = Mode::File;
    }
    if (const int fl = ::fcntl(fd_, F_GETFL); fl >= 0 && (fl & O_NONBLOCK) != 0) mode_ = Mode::NonBlocking;
    thread_ = std::thread([this] { run(); });
  }
  ~Output() { finish(Clock::now()); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // push(): writes or queues `message` as one line; false once output is
  // closed.
  bool push(std::string message) {
    message.push_back('\n');
    std::unique_lock lock(mu_);
    if (closed_ || finishing_) return false;
    if (!queue_.empty() || writing_ || mode_ == Mode::Blocking) {
      enqueue(lock, std::move(message), false);
      return true;
    }
    writing_ = true;  // this thread has the descriptor until it lets go
    lock.unlock();
    std::size_t written = 0;
    const bool ok = writeNow(message, written);
    lock.lock();
    writing_ = false;
    if (!ok) {
      closeLocked(lock);
      return true;  // the message was taken; the session is over
    }
    if (written < message.size()) {
      message.erase(0, written);
      enqueue(lock, std::move(message), true);  // before anything queued meanwhile
    } else if (!queue_.empty() || finishing_) {
      lock.unlock();
      cv_.notify_all();
    }
    return true;
  }

  std::size_t queuedBytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  core::Error error() const {
    std::lock_guard lock(mu_);
    return err_;
  }

  // finish(): takes no more messages, writes what is queued until
  // `deadline`, then drops the rest and joins the thread.
  void finish(Clock::time_point deadline) {
    if (!thread_.joinable()) return;
    std::unique_lock lock(mu_);
    finishing_ = true;
    cv_.notify_all();
    if (!cv_.wait_until(lock, deadline, [&] { return exited_; })) {
      lock.unlock();
      giveUp_.wake();  // the thread is waiting for the client: stop now
    } else {
      lock.unlock();
    }
    thread_.join();
  }

 private:
  // Blocking: a terminal or the like, which may stop taking output with no
  // way to try without waiting: only the writer thread writes to it.
  enum class Mode { Blocking, File, Pipe, Socket, NonBlocking };

  void enqueue(std::unique_lock<std::mutex>& lock, std::string message, bool front) {
    bytes_ += message.size();
    if (front) {
      queue_.push_front(std::move(message));
    } else {
      queue_.push_back(std::move(message));
    }
    lock.unlock();
    cv_.notify_all();
  }

  // closeLocked(): the client is gone: nothing more is written.
  void closeLocked(std::unique_lock<std::mutex>& lock) {
    const bool first = !closed_;
    closed_ = true;
    queue_.clear();
    bytes_ = 0;
    lock.unlock();
    cv_.notify_all();
    if (first && onClosed_) onClosed_();
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return closed_ || (!writing_ && (!queue_.empty() || finishing_)); });
      if (closed_ || queue_.empty()) break;
      std::string message = std::move(queue_.front());
      queue_.pop_front();
      writing_ = true;
      lock.unlock();
      const bool ok = writeAll(message);
      lock.lock();
      writing_ = false;
      bytes_ -= message.size();
      if (!ok) {
        closeLocked(lock);
        lock.lock();
        break;
      }
    }
    exited_ = true;
    cv_.notify_all();
  }

  // writeNow(): writes what the client takes without waiting; `written`
  // counts it. False when the client is gone or a write failed.
  bool writeNow(std::string_view data, std::size_t& written) {
    while (written < data.size()) {
      const std::string_view rest = data.substr(written);
      ssize_t n;
      switch (mode_) {
        case Mode::Pipe: {  // a writable pipe takes PIPE_BUF bytes without blocking
          pollfd fd{fd_, POLLOUT, 0};
          if (::poll(&fd, 1, 0) <= 0 || (fd.revents & (POLLOUT | POLLERR | POLLHUP)) == 0) return true;
          n = ::write(fd_, rest.data(), std::min<std::size_t>(rest.size(), PIPE_BUF));
          break;
        }
        case Mode::Socket:
          n = ::send(fd_, rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
          break;
        default:  // a file, or a descriptor that never blocks
          n = ::write(fd_, rest.data(), rest.size());
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        return fail(errno);
      }
      written += static_cast<std::size_t>(n);
    }
    return true;
  }

  // writeAll(): false when the client is gone, a write failed or finish()
  // gave up waiting.
  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      pollfd fds[2] = {{fd_, POLLOUT, 0}, {giveUp_.readFd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      if (fds[1].revents != 0) return false;
      if ((fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) == 0) continue;
      ssize_t n;
      switch (mode_) {
        case Mode::Pipe:  // at most what a writable pipe takes without blocking
          n = ::write(fd_, data.data(), std::min<std::size_t>(data.size(), PIPE_BUF));
          break;
        case Mode::Socket:
          n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
          break;
        default:
          n = ::write(fd_, data.data(), data.size());
      }
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return fail(errno);
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  bool fail(int errnum) {
    // The client closed its end (EPIPE): the session is over. Anything else
    // is a real failure worth reporting.
    if (errnum != EPIPE && errnum != ECONNRESET) {
      std::lock_guard lock(mu_);
      err_ = sysError("write to standard output", errnum);
    }
    return false;
  }

  const int fd_;
  Mode mode_ = Mode::Blocking;
  std::function<void()> onClosed_;
  WakePipe giveUp_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::size_t bytes_ = 0;
  bool writing_ = false;  // a thread is writing a message (a pusher, or the writer thread)
  bool finishing_ = false;
  bool closed_ = false;
  bool exited_ = false;
  core::Error err_;
  std::thread thread_;
};

class RequestSink final : public Sink {
 public:
  explicit RequestSink(std::shared_ptr<Output> out) : out_(std::move(out)) {}

  void notify(std::string message) override {
    if (abandoned_.load()) return;
    out_->push(std::move(message));
    lastNotify_.store(Clock::now().time_since_epoch().count());
  }

  void reply(std::string message) override {
    if (abandoned_.load()) return;
    spaceAfterProgress(Clock::time_point(Clock::duration(lastNotify_.load())));
    if (abandoned_.load()) return;
    out_->push(std::move(message));
  }

  // abandon(): nothing more is written for this request.
  void abandon() { abandoned_.store(true); }

 private:
  std::shared_ptr<Output> out_;
  std::atomic<bool> abandoned_{false};
  std::atomic<Clock::rep> lastNotify_{0};
};

// The sink of messages answered on the reader thread.
class DirectSink final : public Sink {
 public:
  explicit DirectSink(Output& out) : out_(out) {}
  void notify(std::string message) override { out_.push(std::move(message)); }
  void reply(std::string message) override { out_.push(std::move(message)); }

 private:
  Output& out_;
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

// IgnoreSigpipe: while alive, a closed standard output shows up as EPIPE
// instead of ending the process.
class IgnoreSigpipe {
 public:
  IgnoreSigpipe() {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ::sigaction(SIGPIPE, &ign, &old_);
  }
  ~IgnoreSigpipe() { ::sigaction(SIGPIPE, &old_, nullptr); }
  IgnoreSigpipe(const IgnoreSigpipe&) = delete;
  IgnoreSigpipe& operator=(const IgnoreSigpipe&) = delete;

 private:
  struct sigaction old_ {};
};

class Reader {
 public:
  Reader(std::shared_ptr<const Server> server, const core::Context& ctx, const StdioOptions& opts,
         std::shared_ptr<Output> out, std::shared_ptr<InFlight> inFlight, core::WorkerPool& pool, int wakeFd)
      : server_(std::move(server)),
        ctx_(ctx),
        opts_(opts),
        out_(std::move(out)),
        inFlight_(std::move(inFlight)),
        pool_(pool),
        wakeFd_(wakeFd) {}

  // run(): reads until input ends or something wakes the reader.
  core::Error run() {
    std::string chunk(64 * 1024, '\0');
    for (;;) {
      if (ctx_.done() || out_->closed()) return {};
      // While the client leaves a lot of output unread, read no more
      // requests; the end of input (a hang-up) is still seen.
      const bool paused = out_->queuedBytes() > opts_.maxQueuedOutputBytes;
      pollfd fds[2] = {{opts_.inFd, static_cast<short>(paused ? 0 : POLLIN), 0}, {wakeFd_, POLLIN, 0}};
      if (::poll(fds, 2, paused ? 50 : -1) < 0) {
        if (errno == EINTR) continue;
        return sysError("poll standard input", errno);
      }
      if (fds[1].revents != 0) return {};  // a stop signal, the context ended, or stdout closed
      if (fds[0].revents == 0) continue;
      if (paused) {
        if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) return {};  // the client went away
        continue;
      }
      const ssize_t n = ::read(opts_.inFd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return sysError("read standard input", errno);
      }
      if (n == 0) {  // end of input; a last line without a newline still counts
        lines_.finish([this](LineSplitter::Event e, std::string_view line) { onLine(e, line); });
        return {};
      }
      consume(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    }
  }

 private:
  void consume(std::string_view data) {
    lines_.feed(data, [this](LineSplitter::Event e, std::string_view line) { onLine(e, line); });
  }

  void onLine(LineSplitter::Event event, std::string_view line) {
    if (event == LineSplitter::Event::TooLong) {
      tooLong();
    } else {
      handleLine(line);
    }
  }

  void tooLong() {
    out_->push(writeErrorResponse(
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
        server_->handle(ctx_, std::move(msg), std::make_shared<DirectSink>(*out_));
        return;
      case Message::Kind::Notification:
        if (msg.method == "notifications/cancelled" && !msg.rejection) {
          if (auto key = cancelledKey(msg)) inFlight_->cancel(*key);
        }
        server_->handle(ctx_, std::move(msg), nullptr);
        return;
      case Message::Kind::Request: break;
    }
    // Everything but tool calls and tasks is answered from memory at once,
    // in the order read (a subscription is acknowledged and then held by
    // nobody: this server's lists never change). Tool calls and tasks may
    // wait on the network, and a subscription that names tasks watches them
    // until they end, so these run on the pool.
    if (msg.method != "tools/call" && !msg.method.starts_with("tasks/") && !watchesTasks(*server_, msg)) {
      server_->handle(ctx_, std::move(msg), std::make_shared<DirectSink>(*out_));
      return;
    }

    auto [child, cancel] = ctx_.withCancel();
    auto sink = std::make_shared<RequestSink>(out_);
    const RequestId id = msg.id;
    const std::string key = id.json();
    const std::uint64_t seq = inFlight_->add(key, cancel, sink);
    auto task = [server = server_, ctx = child, cancel = cancel, sink, inFlight = inFlight_, key, seq,
                 msg = std::move(msg)]() mutable {
      server->handle(ctx, std::move(msg), sink);
      inFlight->remove(key, seq);
      cancel();  // release the child context
    };
    if (!pool_.submit(std::move(task))) {
      inFlight_->remove(key, seq);
      cancel();
      out_->push(writeErrorResponse(id, code::kInternalError, "Internal error: no worker available"));
    }
  }

  std::shared_ptr<const Server> server_;
  const core::Context& ctx_;
  const StdioOptions& opts_;
  std::shared_ptr<Output> out_;
  std::shared_ptr<InFlight> inFlight_;
  core::WorkerPool& pool_;
  const int wakeFd_;
  LineSplitter lines_{opts_.maxLineBytes};
};

}  // namespace

core::Error serveStdio(std::shared_ptr<const Server> server, const core::Context& ctx, StdioOptions options) {
  if (!server) return core::Error::New("serve stdio: no server");
  if (options.maxLineBytes == 0) options.maxLineBytes = kMaxStdioLineBytes;
  WakePipe wake;
  if (wake.error() != 0) return sysError("create wake pipe", wake.error());

  const IgnoreSigpipe ignoreSigpipe;
  std::optional<core::StopSignals> stopSignals;
  if (options.handleSignals) stopSignals.emplace([&wake] { wake.wake(); });
  auto out = std::make_shared<Output>(options.outFd, [&wake] { wake.wake(); });
  auto inFlight = std::make_shared<InFlight>();
  core::WorkerPool pool(core::WorkerPool::Options{.maxThreads = options.maxWorkers});

  core::Error err;
  {
    auto onCancel = ctx.onCancel([&wake] { wake.wake(); });
    Reader reader(server, ctx, options, out, inFlight, pool, wake.readFd());
    err = reader.run();
  }

  // The way out, in order: no more reading (done), cancel what runs, wait
  // for the workers, write the answers already made, return.
  const Clock::time_point deadline = Clock::now() + options.shutdownDeadline;
  inFlight->cancelAll();
  const bool joined = pool.shutdown(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  out->finish(deadline);

  if (err) return err;
  if (auto werr = out->error()) return werr;
  if (!joined) return errWorkersStillRunning();
  return {};
}

}  // namespace velloran::mcp
