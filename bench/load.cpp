// bench_load: the load generators of the benchmarks that wrk cannot play.
//
//   bench_load stdio [--in-flight 8] [--warmup 2] [--seconds 10] [--stderr FILE] -- CMD ARGS...
//     Starts CMD with pipes for its standard input and output (it inherits
//     this process's environment), sends `initialize` at once and times the
//     answer (start to first answer), then keeps --in-flight `whois`
//     tools/call requests in flight, newline-delimited JSON-RPC, for
//     --warmup and then --seconds more. Counts the answers of the measured
//     window and reads CMD's own CPU time (utime + stime) over that window.
//     --seconds 0 only times the start and stops.
//
//   bench_load paced --url http://127.0.0.1:PORT/PATH --body-file FILE
//                    [--header "Name: value"]... [--connections 10000]
//                    [--rate 2000] [--warmup 5] [--seconds 20] [--timeout 10]
//                    [--expect TEXT] [--pid PID]
//     Opens --connections keep-alive connections, then sends the same POST
//     at a steady total --rate: connection i is due at i/rate, i/rate +
//     period, ... (period = connections/rate), so the calls are spread
//     evenly in time whatever the answers do. A call that falls due while
//     its connection still waits for an answer goes out right after it, and
//     its latency counts from the moment it was due (a slow server cannot
//     hide its backlog by slowing the client down). Calls due in the
//     --warmup window are not counted. A measured call answered more than
//     --timeout seconds after it was due, or not answered at all, "waited
//     past the timeout". With --pid, the CPU time of that process over the
//     measured window.
//
// Both print one line, "RESULT key=value ...", that bench/*.mjs reads.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/url.hpp"

// Generates load in two ways and measures what comes back: a closed loop over a child process's
// pipes, and an open loop of HTTP calls over many connections. In the first, each tool-call answer
// triggers the next request, so throughput follows the child. In the second, a timer hands calls
// to connections on a fixed schedule, and callbacks on one io_context write, read and settle them.
// Both loops run on one thread, so their counters and queues need no locks. The paced steps must
// run in order, connecting, then sending, then reporting, since each uses what the previous one
// left in the object.
extern char** environ;

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// cpuSeconds(): utime + stime of `pid` from /proc/PID/stat; -1 when gone.
double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name sits in parentheses and may itself hold spaces or a ')', so fields are
  // counted from the last ')'. Skipping two characters passes it and the space after it.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // The first field read here, i = 0, is the process state, field 3 of the line. That makes utime,
  // field 14, i = 11 and stime, field 15, i = 12. Both are in clock ticks, so at 100 ticks a
  // second a sum of 250 gives 2.5 s.
  for (int i = 0; i < 13 && rest >> field; ++i) {
    if (i == 11) utime = std::stod(field);
    if (i == 12) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// percentile(): takes the nearest sample without interpolating, so the input must already be
// sorted in ascending order. With 5 samples, p = 50 gives 0.5 * 4 + 0.5 = 2.5, cut to index 2, the
// middle one; p = 99 gives 4.46, index 4, the largest. An empty list gives 0.
double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

// The options of both modes in one struct; each mode reads the ones it needs. A negative warmup or
// seconds means "not given", and the mode then fills in its own default, which leaves 0 usable as
// a real value.
struct Args {
  std::vector<std::string> rest;  // after "--"
  std::vector<std::string> headers;
  std::string url, bodyFile, expect, stderrPath = "/dev/null";
  int inFlight = 8, connections = 10000, pid = 0;
  double warmup = -1, seconds = -1, rate = 2000, timeout = 10;
};

// Does not return, so callers use what they have just checked without a branch of their own.
// std::exit does not run the destructors of the callers' locals.
[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "bench_load: %s\n(see the comment at the top of bench/load.cpp)\n", why);
  std::exit(2);
}

Args parseArgs(int argc, char** argv) {
  Args a;
  // argv[1] is the mode, so options start at 2. Up to "--", every option takes exactly one value;
  // after it, everything is kept untouched for the command, even words that look like options.
  for (int i = 2; i < argc; ++i) {
    const std::string k = argv[i];
    if (k == "--") {
      for (++i; i < argc; ++i) a.rest.emplace_back(argv[i]);
      break;
    }
    // This comes before the name is looked up, so an unknown option in last place is reported as
    // lacking a value.
    if (i + 1 >= argc) usage(("no value for " + k).c_str());
    const std::string v = argv[++i];
    if (k == "--in-flight") a.inFlight = std::max(1, std::atoi(v.c_str()));
    else if (k == "--warmup") a.warmup = std::atof(v.c_str());
    else if (k == "--seconds") a.seconds = std::atof(v.c_str());
    else if (k == "--stderr") a.stderrPath = v;
    else if (k == "--url") a.url = v;
    else if (k == "--body-file") a.bodyFile = v;
    else if (k == "--header") a.headers.push_back(v);
    else if (k == "--connections") a.connections = std::max(1, std::atoi(v.c_str()));
    else if (k == "--rate") a.rate = std::atof(v.c_str());
    else if (k == "--timeout") a.timeout = std::atof(v.c_str());
    else if (k == "--expect") a.expect = v;
    else if (k == "--pid") a.pid = std::atoi(v.c_str());
    else usage(("unknown option " + k).c_str());
  }
  return a;
}

// ---------------------------------------------------------------- stdio

// Child: CMD with its standard input and output on pipes.
class Child {
 public:
  Child(const std::vector<std::string>& cmd, const std::string& stderrPath) {
    int in[2], out[2];
    // O_CLOEXEC keeps the original pipe ends out of the command; the copies that dup2 makes on 0
    // and 1 do not carry the flag. Without it the command would also hold the write end of its own
    // input and would not see end of file when closeInput() runs. On failure pid_ stays -1, which
    // ok() reports.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    // posix_spawnp wants mutable pointers, hence the cast. They point into cmd's strings, which
    // outlive the call, and the list must end with a null pointer.
    for (const auto& a : cmd) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Taken just before the spawn, so the start time includes creating the process and loading the
    // program.
    started_ = Clock::now();
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the child's ends. If it kept out[1] open, reading the output would not
    // reach end of file after the command exits.
    close(in[0]);
    close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
  }
  // Closing the input comes first because it is the request to stop. The loop then polls 500
  // times, 10 ms apart, and waitpid also reaps the process. After SIGTERM the wait has no time
  // limit.
  ~Child() {
    closeInput();
    if (pid_ > 0) {
      // Input closed: the server ends on its own; give it 5 s, then SIGTERM.
      for (int i = 0; i < 500; ++i) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        usleep(10000);
      }
      if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (fromChild_ >= 0) close(fromChild_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  Clock::time_point started() const { return started_; }
  // Can be called more than once: the descriptor is set to -1 after closing, so the destructor
  // does not close the same number twice.
  void closeInput() {
    if (toChild_ >= 0) close(toChild_);
    toChild_ = -1;
  }

  // A pipe may accept only part of the line, so the loop goes on from the first unwritten byte.
  // The write blocks while the pipe is full. False means the line did not go out whole.
  bool send(const std::string& line) {
    for (std::size_t done = 0; done < line.size();) {
      const ssize_t n = write(toChild_, line.data() + done, line.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // readLine(): the next line of output, or nothing after `waitMs` or at
  // the end of the output.
  std::optional<std::string> readLine(int waitMs) {
    // A line may arrive in several reads, and one read may bring several lines; what follows the
    // newline stays in buffer_ for the next call. waitMs bounds each wait for more bytes, not the
    // whole line. An unfinished line at the end of the output is not returned.
    for (;;) {
      if (const auto nl = buffer_.find('\n', scanned_); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        return line;
      }
      // What has been searched holds no newline, so the next search starts after it. This avoids
      // rescanning a long answer from its start with every 64 KiB chunk.
      scanned_ = buffer_.size();
      pollfd p{fromChild_, POLLIN, 0};
      if (poll(&p, 1, waitMs) <= 0) return std::nullopt;
      char chunk[1 << 16];
      const ssize_t n = read(fromChild_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1, fromChild_ = -1;
  Clock::time_point started_;
  std::string buffer_;
  std::size_t scanned_ = 0;
};

std::string callLine(std::int64_t id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"whois","arguments":{"domain":"example.com"}}})" "\n";
}

// answerOf(): the id of a tool-call answer and whether it is a successful
// result; nothing for a line that is no answer (a notification).
struct Answer {
  std::int64_t id = -1;
  bool good = false;
};
std::optional<Answer> answerOf(const std::string& line) {
  std::error_code ec;
  const json::value v = json::parse(line, ec);
  // A line that is not a JSON object counts as an answer with id -1 that is not good. The caller
  // thus still lowers its outstanding count and records the line as bad during the window.
  if (ec || !v.is_object()) return Answer{};
  const auto& o = v.get_object();
  const auto* id = o.if_contains("id");
  if (id == nullptr) return std::nullopt;
  Answer a;
  if (const auto* n = id->if_int64()) a.id = *n;
  const auto* result = o.if_contains("result");
  if (result != nullptr && result->is_object()) {
    const auto* isError = result->get_object().if_contains("isError");
    // A tool can fail inside a successful JSON-RPC reply by setting isError to true. A missing or
    // non-boolean isError counts as success; a reply without a result object, such as a JSON-RPC
    // error, leaves good at false.
    a.good = isError == nullptr || !isError->is_bool() || !isError->get_bool();
  }
  return a;
}

int runStdio(const Args& a) {
  if (a.rest.empty()) usage("stdio: no command after --");
  const double warmup = a.warmup < 0 ? 2 : a.warmup, seconds = a.seconds < 0 ? 10 : a.seconds;
  Child child(a.rest, a.stderrPath);
  if (!child.ok()) usage("stdio: the command did not start");
  child.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
             R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})" "\n");
  std::optional<Answer> init;
  // Notifications may come before the answer to initialize; answerOf() gives nothing for them and
  // the loop reads on.
  while (!init) {
    const auto line = child.readLine(30000);
    if (!line) {
      std::fprintf(stderr, "bench_load: no answer to initialize (see %s)\n", a.stderrPath.c_str());
      return 1;
    }
    init = answerOf(*line);
  }
  const double startMs = secondsSince(child.started()) * 1000;
  if (init->id != 0 || !init->good) {
    std::fprintf(stderr, "bench_load: initialize failed\n");
    return 1;
  }
  child.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
  if (seconds <= 0) {
    std::printf("RESULT start_ms=%.2f\n", startMs);
    return 0;
  }

  // Requests get ids from 1; sent[id % slots] holds its send time.
  const std::size_t slots = 1 << 16;
  std::vector<Clock::time_point> sent(slots);
  std::int64_t nextId = 1;
  auto sendOne = [&] {
    // The time is stored under nextId before callLine() advances it, and before the write, so time
    // spent blocked on a full pipe counts as latency.
    sent[static_cast<std::size_t>(nextId) % slots] = Clock::now();
    return child.send(callLine(nextId++));
  };
  int outstanding = 0;
  // Only requests that were really written are counted, since the loop below waits for one answer
  // per count.
  for (int i = 0; i < a.inFlight; ++i) outstanding += sendOne() ? 1 : 0;

  const auto t0 = Clock::now();
  const auto measureFrom = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmup));
  const auto measureTo = measureFrom + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  bool measuring = false, measured = false;
  double cpu0 = 0;
  std::int64_t calls = 0, bad = 0;
  std::vector<double> latencies;
  Clock::time_point windowStart;
  // Until measureTo each answer is replaced by a new request, which keeps the number in flight
  // constant. After that nothing is sent and the loop runs on until the remaining answers are in.
  while (outstanding > 0) {
    const auto line = child.readLine(30000);
    if (!line) {
      std::fprintf(stderr, "bench_load: the command stopped answering (%d calls outstanding)\n", outstanding);
      return 1;
    }
    const auto answer = answerOf(*line);
    if (!answer) continue;
    --outstanding;
    const auto now = Clock::now();
    // The window opens at an answer, not at measureFrom itself, because the loop only wakes when a
    // line arrives. Wall time and CPU time start together here, and this first answer is already
    // counted as a call.
    if (!measuring && !measured && now >= measureFrom) {
      measuring = true;
      windowStart = now;
      cpu0 = cpuSeconds(child.pid());
    }
    if (measuring && now < measureTo) {
      ++calls;
      if (!answer->good) ++bad;
      // Ids below 1 have no send time of their own: such an answer counts as a call but adds no
      // latency.
      if (answer->id > 0) {
        latencies.push_back(std::chrono::duration<double, std::micro>(now - sent[static_cast<std::size_t>(answer->id) % slots]).count());
      }
    }
    if (now < measureTo) {
      outstanding += sendOne() ? 1 : 0;
    } else if (measuring) {
      // The window closes at the first answer after its end.
      const double cpu = cpuSeconds(child.pid()) - cpu0;
      // The real length of the window, which can differ from --seconds at both ends. Rates should
      // be worked out from this value, as the CPU time covers the same span.
      const double window = std::chrono::duration<double>(now - windowStart).count();
      measuring = false;
      measured = true;
      std::sort(latencies.begin(), latencies.end());
      std::printf("RESULT start_ms=%.2f calls=%lld seconds=%.4f cpu_s=%.4f p50_us=%.1f p99_us=%.1f bad=%lld\n",
                  startMs, static_cast<long long>(calls), window, cpu, percentile(latencies, 50),
                  percentile(latencies, 99), static_cast<long long>(bad));
      // Sends the result on before the last answers are drained and the command is shut down,
      // which can take seconds.
      std::fflush(stdout);
    }
  }
  return 0;
}

// ---------------------------------------------------------------- paced

struct Target {
  std::string host, port, path;
};

// parseUrl(): --url read by the server's own URL parser.
Target parseUrl(const std::string& url) {
  auto u = velloran::core::parseURL(url);
  // Only plain http is accepted, because the connections are bare TCP sockets. usage() does not
  // return, so u and its port can be read below.
  if (!u || u->scheme != "http" || u->host.empty()) usage("paced: --url must be http://HOST:PORT/PATH");
  if (!u->port) usage("paced: --url needs a port");
  std::string path = u->path.empty() ? "/" : u->path;
  if (u->hasQuery) path += "?" + u->query;
  return {u->host, std::to_string(*u->port), path};
}

// Sends calls on a fixed timetable over a fixed set of connections, with at most one call in
// flight on each. Calls that cannot go out yet wait in their connection's queue. It keeps
// references to the Args and the io_context, so both must outlive it.
class Paced {
 public:
  Paced(const Args& a, net::io_context& ioc, tcp::resolver::results_type endpoints, std::string request)
      : a_(a), ioc_(ioc), endpoints_(std::move(endpoints)), request_(std::move(request)), timer_(ioc) {
    conns_.reserve(static_cast<std::size_t>(a.connections));
    // Callbacks hold a reference to their Conn across asynchronous steps, so each one lives on the
    // heap at an address that does not change.
    for (int i = 0; i < a.connections; ++i) conns_.push_back(std::make_unique<Conn>(ioc));
  }

  // connectAll(): opens every connection, at most 256 connecting at once.
  void connectAll() {
    const auto t0 = Clock::now();
    // Starts up to 256 chains; each finished connect, good or failed, starts the next one from its
    // callback. When none are left the io_context runs out of work and run() returns. It is then
    // stopped, and without restart() the later run() would return at once.
    for (int i = 0; i < std::min<int>(256, a_.connections); ++i) connectNext();
    ioc_.run();
    ioc_.restart();
    connectSeconds_ = secondsSince(t0);
  }

  void run() {
    // Must be set before tick(), since due times and now() are all seconds counted from this
    // moment.
    start_ = Clock::now();
    warmEnd_ = a_.warmup;
    end_ = a_.warmup + a_.seconds;
    tick();
    ioc_.run();
  }

  void report() {
    // Latencies are kept in seconds and printed in milliseconds. Only measured calls that got a
    // full response are among them, including late and bad ones; "late" also includes the
    // unanswered calls, which have no latency.
    std::sort(latencies_.begin(), latencies_.end());
    const auto ms = [&](double p) { return percentile(latencies_, p) * 1000; };
    std::printf(
        "RESULT connections=%d connected=%d connect_s=%.2f due=%lld answered=%lld late=%lld unanswered=%lld "
        "errors=%lld bad=%lld seconds=%.2f cpu_s=%.4f p50_ms=%.3f p90_ms=%.3f p99_ms=%.3f p999_ms=%.3f max_ms=%.3f\n",
        a_.connections, connected_, connectSeconds_, static_cast<long long>(due_),
        static_cast<long long>(latencies_.size()), static_cast<long long>(late_),
        static_cast<long long>(unanswered_), static_cast<long long>(errors_), static_cast<long long>(bad_),
        a_.seconds, cpu_, ms(50), ms(90), ms(99), ms(99.9), latencies_.empty() ? 0.0 : latencies_.back() * 1000);
  }

 private:
  struct Call {
    double due;     // seconds from start_
    bool measured;
  };
  // One connection and its waiting calls. busy covers the whole span from taking a call to
  // settling it, reconnecting included; open false makes the next call connect first.
  struct Conn {
    explicit Conn(net::io_context& ioc) : socket(ioc) {}
    tcp::socket socket;
    beast::flat_buffer buffer;
    std::optional<http::response_parser<http::string_body>> parser;
    std::deque<Call> queue;  // front: in flight when busy
    bool open = false, busy = false, connecting = false;
  };

  void connectNext() {
    if (nextConnect_ >= conns_.size()) return;
    Conn& c = *conns_[nextConnect_++];
    c.connecting = true;
    net::async_connect(c.socket, endpoints_, [this, &c](beast::error_code ec, const tcp::endpoint&) {
      // A connection that fails here is not retried in this phase. It stays closed, and
      // startCall() tries again when its first call falls due.
      c.connecting = false;
      if (!ec) {
        c.socket.set_option(tcp::no_delay(true), ec);
        c.open = true;
        ++connected_;
      } else if (connectErrors_++ == 0) {
        std::fprintf(stderr, "bench_load: connect failed: %s\n", ec.message().c_str());
      }
      connectNext();
    });
  }

  double now() const { return secondsSince(start_); }

  // tick(): hands every call now due to its connection, then sleeps until
  // the next one is due.
  void tick() {
    const double t = now();
    // The gap between two calls over all connections. At rate 2000 it is 0.5 ms; with 10000
    // connections, slot 0 and slot 10000 both fall to connection 0, at 0 s and 5 s.
    const double period = 1.0 / a_.rate;
    for (;;) {
      // Worked out from the slot number rather than by adding gaps, so rounding errors and late
      // timers do not pile up. With a warm-up of 5 s and 20 s measured at rate 2000, slots 10000
      // to 49999 are measured and slot 50000, due at 25 s, ends the sending.
      const double due = static_cast<double>(slot_) * period;
      if (due >= end_) {
        // Leaves a call due just before the end its full timeout, plus one second.
        drainDeadline_ = end_ + a_.timeout + 1;
        waitDrain();
        return;
      }
      if (due > t) break;
      Conn& c = *conns_[static_cast<std::size_t>(slot_ % static_cast<std::int64_t>(conns_.size()))];
      const bool measured = due >= warmEnd_;
      if (measured) {
        // The CPU baseline is read once, when the first measured call is handed out, so the
        // warm-up's work stays out of it.
        if (due_++ == 0) cpu0_ = a_.pid > 0 ? cpuSeconds(a_.pid) : 0;
      }
      c.queue.push_back({due, measured});
      // A busy connection takes the call from its queue once the current one is settled.
      if (!c.busy) startCall(c);
      ++slot_;
    }
    // An absolute time from start_. If it has already passed because the loop above took long, the
    // timer fires at once and tick() catches up.
    timer_.expires_at(start_ + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(slot_) * period)));
    timer_.async_wait([this](beast::error_code ec) {
      if (!ec) tick();
    });
  }

  void waitDrain() {
    // Read only on the first pass, with -1 meaning not read yet, so CPU time spent while waiting
    // for stragglers is left out.
    if (a_.pid > 0 && cpuAtEnd_ < 0) cpuAtEnd_ = cpuSeconds(a_.pid);
    bool pending = false;
    for (const auto& c : conns_) pending = pending || !c->queue.empty();
    if (!pending || now() >= drainDeadline_) {
      for (auto& c : conns_) {
        for (const auto& call : c->queue) {
          // A call still queued at the deadline counts as unanswered and as late, whether it was
          // in flight or had not been sent.
          if (call.measured) ++unanswered_, ++late_;
        }
        c->queue.clear();
        beast::error_code ec;
        c->socket.close(ec);
      }
      cpu_ = a_.pid > 0 ? cpuAtEnd_ - cpu0_ : 0;
      return;
    }
    timer_.expires_after(std::chrono::milliseconds(100));
    timer_.async_wait([this](beast::error_code ec) {
      if (!ec) waitDrain();
    });
  }

  void startCall(Conn& c) {
    if (c.queue.empty()) return;
    // Set before any reconnect, so that a tick() in the meantime queues its call instead of
    // starting a second one on the same socket.
    c.busy = true;
    if (!c.open) {
      // Reconnect (the server closed it).
      beast::error_code ec;
      c.socket.close(ec);
      net::async_connect(c.socket, endpoints_, [this, &c](beast::error_code ec2, const tcp::endpoint&) {
        if (ec2) return failCall(c);
        c.open = true;
        send(c);
      });
      return;
    }
    send(c);
  }

  void send(Conn& c) {
    // async_write does not copy the bytes. All connections share request_, which is const and
    // lives as long as this object.
    net::async_write(c.socket, net::buffer(request_), [this, &c](beast::error_code ec, std::size_t) {
      if (ec) return failCall(c);
      // A parser handles a single message, so each response gets a new one. The buffer is kept
      // between calls because a read may take in bytes past the end of a response.
      c.parser.emplace();
      c.parser->body_limit(64u << 20);
      http::async_read(c.socket, c.buffer, *c.parser, [this, &c](beast::error_code rec, std::size_t) {
        if (rec) return failCall(c);
        finishCall(c);
      });
    });
  }

  void failCall(Conn& c) {
    if (c.queue.front().measured) ++errors_;
    if (errors_ == 1 && c.queue.front().measured) std::fprintf(stderr, "bench_load: a call failed on its connection\n");
    // The failed call is not sent again and adds no latency. The next call on this connection
    // reconnects, and leftover bytes are dropped because they belong to the old stream.
    c.open = false;
    c.buffer.clear();
    c.queue.pop_front();
    c.busy = false;
    if (!c.queue.empty()) startCall(c);
  }

  void finishCall(Conn& c) {
    // Counted from the due time, not the send time. A call due at 2.0 s that waited until 2.3 s
    // for its connection and was answered at 2.35 s has a latency of 0.35 s.
    const double latency = now() - c.queue.front().due;
    const auto& res = c.parser->get();
    const bool good = res.result_int() == 200 && (a_.expect.empty() || res.body().find(a_.expect) != std::string::npos);
    if (c.queue.front().measured) {
      latencies_.push_back(latency);
      if (latency > a_.timeout) ++late_;
      if (!good) ++bad_;
    }
    // The server has announced that it will close, so the connection is dropped now and the next
    // call opens a new one instead of failing on a dead socket.
    if (!res.keep_alive()) {
      beast::error_code ec;
      c.socket.close(ec);
      c.open = false;
    }
    c.queue.pop_front();
    c.busy = false;
    if (!c.queue.empty()) startCall(c);
  }

  const Args& a_;
  net::io_context& ioc_;
  tcp::resolver::results_type endpoints_;
  const std::string request_;
  net::steady_timer timer_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::size_t nextConnect_ = 0;
  int connected_ = 0, connectErrors_ = 0;
  double connectSeconds_ = 0;
  Clock::time_point start_;
  double warmEnd_ = 0, end_ = 0, drainDeadline_ = 0;
  std::int64_t slot_ = 0, due_ = 0, late_ = 0, unanswered_ = 0, errors_ = 0, bad_ = 0;
  double cpu0_ = 0, cpuAtEnd_ = -1, cpu_ = 0;
  std::vector<double> latencies_;  // seconds, measured calls answered
};

int runPaced(const Args& a) {
  if (a.url.empty() || a.bodyFile.empty()) usage("paced: --url and --body-file are required");
  const double warmup = a.warmup < 0 ? 5 : a.warmup, seconds = a.seconds < 0 ? 20 : a.seconds;
  // A copy with the defaults filled in. Paced refers to this object and not to a, so it must live
  // until report() is done.
  Args args = a;
  args.warmup = warmup;
  args.seconds = seconds;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  // Each connection takes a descriptor, and 64 more are left for the other files of the process.
  // With 10000 connections the soft limit must be at least 10064.
  if (lim.rlim_cur < static_cast<rlim_t>(a.connections) + 64) {
    std::fprintf(stderr, "bench_load: %d connections need more open files than the limit of %llu (ulimit -n)\n",
                 a.connections, static_cast<unsigned long long>(lim.rlim_cur));
    return 1;
  }
  std::ifstream f(a.bodyFile, std::ios::binary);
  const std::string body((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const Target t = parseUrl(a.url);
  std::string request = "POST " + t.path + " HTTP/1.1\r\n";
  bool hasHost = false;
  for (const auto& h : a.headers) {
    // Header names ignore case. A Host given with --header replaces the default one, so the
    // request does not carry two.
    if (h.size() >= 5 && strncasecmp(h.c_str(), "host:", 5) == 0) hasHost = true;
    request += h + "\r\n";
  }
  if (!hasHost) request += "Host: " + t.host + ":" + t.port + "\r\n";
  // The whole request is built once and sent unchanged for each call. Content-Length is the byte
  // count of the body, which is why the file is opened in binary mode.
  request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;

  net::io_context ioc(1);
  tcp::resolver resolver(ioc);
  beast::error_code ec;
  auto endpoints = resolver.resolve(t.host, t.port, ec);
  if (ec) usage(("paced: cannot resolve " + t.host + ": " + ec.message()).c_str());
  Paced paced(args, ioc, endpoints, request);
  paced.connectAll();
  paced.run();
  paced.report();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a pipe whose reader has exited would otherwise kill this process. With the signal
  // ignored the write fails instead, and Child::send() returns false.
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2) usage("want a mode: stdio or paced");
  const std::string mode = argv[1];
  const Args a = parseArgs(argc, argv);
  if (mode == "stdio") return runStdio(a);
  if (mode == "paced") return runPaced(a);
  usage("want a mode: stdio or paced");
}
