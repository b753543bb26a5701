// The system resolver behind the screenshot guard: getaddrinfo_a, so that a
// lookup can be given up on at once when its call is cancelled or runs out
// of time, without a thread of ours left blocked in getaddrinfo.
//
// Each lookup is one heap record shared by the waiting caller and the C
// library's completion notice. The caller waits for the notice, the
// context's cancellation or its deadline. A lookup given up on is cancelled
// when it has not started; otherwise it finishes in the library's worker,
// whose notice drops the last reference and frees the answer. The notice
// touches nothing but that record, so it is harmless at any point of
// process shutdown.
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "tools/lookup/ssrf.hpp"
#include "upstream/errors.hpp"

namespace velloran::tools {

namespace {

namespace ip = boost::asio::ip;

struct Lookup {
  std::string name;
  addrinfo hints{};
  gaicb request{};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;       // the library has answered
  bool cancelled = false;  // the caller's context was cancelled

  ~Lookup() {
    if (request.ar_result) freeaddrinfo(request.ar_result);
  }
};

// onAnswered(): the library's completion notice, on a thread of its own.
// Owns one reference to the lookup.
void onAnswered(sigval v) {
  auto* ref = static_cast<std::shared_ptr<Lookup>*>(v.sival_ptr);
  {
    std::lock_guard lock((*ref)->mu);
    (*ref)->done = true;
  }
  (*ref)->cv.notify_all();
  delete ref;
}

core::Error lookupError(std::string_view host, int code) {
  DNSError e{.Err = gai_strerror(code), .Name = std::string(host)};
  switch (code) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      e.Err = "no such host";
      e.IsNotFound = true;
      break;
    default: break;
  }
  return core::Error::Of(std::move(e));
}

core::Error endedError(std::string_view host, const core::Error& ctxErr) {
  const bool timeout = core::is(ctxErr, core::errDeadlineExceeded());
  return core::Error::Of(DNSError{.Err = timeout ? "i/o timeout" : "operation was canceled",
                                  .Name = std::string(host),
                                  .IsTimeout = timeout,
                                  .Cause = ctxErr});
}

int familyOf(std::string_view network) {
  if (network == "ip4") return AF_INET;
  if (network == "ip6") return AF_INET6;
  return AF_UNSPEC;
}

// addresses(): the answer's addresses in the order given, each once.
std::vector<IPAddress> addresses(const addrinfo* list) {
  std::vector<IPAddress> out;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    IPAddress a;
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, b.size());
      a = ip::address_v4(b);
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, b.size());
      a = ip::address_v6(b, sin6->sin6_scope_id);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

// await(): true once the library has answered; false when the context was
// cancelled or its deadline passed first. The notice normally ends the
// wait; the answer is also looked at every second, so a notice the library
// failed to send cannot leave the caller waiting.
bool await(Lookup& lookup, std::optional<core::SteadyTime> deadline) {
  constexpr auto kRecheck = std::chrono::seconds(1);
  std::unique_lock lock(lookup.mu);
  while (!lookup.done && !lookup.cancelled) {
    const auto now = std::chrono::steady_clock::now();
    if (deadline && now >= *deadline) return false;
    const auto until = deadline ? std::min(*deadline, now + kRecheck) : now + kRecheck;
    lookup.cv.wait_until(lock, until, [&] { return lookup.done || lookup.cancelled; });
    if (!lookup.done && !lookup.cancelled && gai_error(&lookup.request) != EAI_INPROGRESS) lookup.done = true;
  }
  return lookup.done;
}

class SystemResolver final : public IPResolver {
 public:
  core::Result<std::vector<IPAddress>> LookupNetIP(const core::Context& ctx, std::string_view network,
                                                   std::string_view host) override {
    if (core::Error err = ctx.err()) return endedError(host, err);

    auto lookup = std::make_shared<Lookup>();
    lookup->name = std::string(host);
    lookup->hints.ai_family = familyOf(network);
    lookup->hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
    lookup->request.ar_name = lookup->name.c_str();
    lookup->request.ar_request = &lookup->hints;

    auto* noticeRef = new std::shared_ptr<Lookup>(lookup);
    sigevent notice{};
    notice.sigev_notify = SIGEV_THREAD;
    notice.sigev_notify_function = onAnswered;
    notice.sigev_value.sival_ptr = noticeRef;
    gaicb* list[] = {&lookup->request};
    if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &notice); rc != 0) {
      delete noticeRef;  // not queued: no notice will come
      return lookupError(host, rc);
    }

    const auto cancelWatch = ctx.onCancel([lookup] {
      {
        std::lock_guard lock(lookup->mu);
        lookup->cancelled = true;
      }
      lookup->cv.notify_all();
    });
    const bool answered = await(*lookup, ctx.deadline());

    if (!answered) {
      // Not started yet: the library forgets it and sends no notice, so
      // the notice's reference is ours to drop. Started or finished: the
      // notice comes and drops it.
      if (gai_cancel(&lookup->request) == EAI_CANCELED) delete noticeRef;
      core::Error err = ctx.err();
      return endedError(host, err ? err : core::errDeadlineExceeded());
    }
    if (int rc = gai_error(&lookup->request); rc != 0) return lookupError(host, rc);
    return addresses(lookup->request.ar_result);
  }
};

}  // namespace

std::shared_ptr<IPResolver> systemResolver() { return std::make_shared<SystemResolver>(); }

}  // namespace velloran::tools
