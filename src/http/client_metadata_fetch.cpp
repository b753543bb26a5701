/*
 * Downloads an OAuth client metadata document over https while keeping the connection away from
 * internal addresses. The host's addresses are checked first, then pinned into the libcurl handle,
 * and the address is checked once more when a socket is about to open. The callbacks share one
 * Transfer that lives for a single fetch and note there why they stopped it. Those notes are read
 * before the general curl result, which would give only a vague cause.
 */
#include "http/client_metadata_fetch.hpp"

#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "core/strings.hpp"
#include "core/text_format.hpp"
#include "core/url.hpp"
#include "tools/lookup/ssrf.hpp"
#include "upstream/libcurl.hpp"

namespace velloran::http {

namespace {

namespace ip = boost::asio::ip;

core::Error fetchRefused(std::string why) { return core::Error::New(std::move(why)); }

// refusedAddress(): the class word of an address the fetch may not reach
// ("" when it may): every internal class, but loopback under the test aid.
std::string refusedAddress(const ip::address& a, bool loopbackAllowed) {
  auto [blocked, word] = tools::isBlockedAddr(a);
  if (!blocked) return "";
  if (loopbackAllowed && word == "loopback") return "";
  return word;
}

// Transfer: one fetch's state, seen by libcurl's callbacks.
struct Transfer {
  // Borrowed from the running Fetch, whose context outlives the transfer.
  const core::Context* ctx = nullptr;
  bool loopbackAllowed = false;
  std::string body;
  bool tooLarge = false;
  std::string contentType, cacheControl;
  std::string refusedSocket;  // the class of an address a socket was refused for
};

// The limit is tested against the running total before the append, so the body never exceeds it,
// even when the server announces no length.
size_t onWrite(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (x->body.size() + n > oauth2::kMaxClientMetadataBytes) {
    x->tooLarge = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  x->body.append(data, n);
  return n;
}

// Header data is not NUL-terminated, so the line is built from its length. When a header repeats,
// the last value wins, and long values are cut. The full size must be returned, because libcurl
// takes another count as a failure.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {  // a new answer (after a 100 Continue): its own headers
    x->contentType.clear();
    x->cacheControl.clear();
  }
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view name = core::trimSpace(line.substr(0, colon));
    const std::string_view value = core::trimSpace(line.substr(colon + 1));
    if (core::equalsIgnoreCaseAscii(name, "Content-Type")) x->contentType = std::string(value.substr(0, 256));
    if (core::equalsIgnoreCaseAscii(name, "Cache-Control")) x->cacheControl = std::string(value.substr(0, 1024));
  }
  return size * count;
}

// A nonzero result makes libcurl abort, so a context that ends also ends a transfer in progress.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->done() ? 1 : 0;
}

// onOpenSocket(): the last word on where the fetch connects: a socket for
// a refused address is never opened.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* x = static_cast<Transfer*>(user);
  std::optional<ip::address> a;
  // The length is tested before the cast so the read stays inside the address given. Both sides
  // hold the bytes in network order, so they are copied without swapping.
  if (addr->family == AF_INET && addr->addrlen >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr->addr);
    ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    a = ip::address_v4(b);
  } else if (addr->family == AF_INET6 && addr->addrlen >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    a = ip::address_v6(b);
  }
  // An unknown family or a short address cannot be checked, so it is refused.
  if (!a) {
    x->refusedSocket = "unknown";
    return CURL_SOCKET_BAD;
  }
  if (std::string word = refusedAddress(*a, x->loopbackAllowed); !word.empty()) {
    // Fetch fails whenever this word is set, even if libcurl then reaches another address.
    x->refusedSocket = word;
    return CURL_SOCKET_BAD;
  }
  return socket(addr->family, addr->socktype, addr->protocol);
}

// Holds only the options; each Fetch builds its own handle and Transfer.
class CurlFetcher final : public oauth2::ClientMetadataFetcher {
 public:
  explicit CurlFetcher(ClientMetadataFetchOptions options) : options_(std::move(options)) {
    if (!options_.resolver) options_.resolver = tools::systemResolver();
  }

  core::Result<oauth2::FetchedDocument> Fetch(const core::Context& parent, std::string_view url) override {
    // One deadline covers both the lookup and the transfer.
    auto [ctx, cancel] = parent.withTimeout(kClientMetadataFetchTimeout);
    auto u = core::parseURL(url);
    if (!u || u->scheme != "https" || u->host.empty()) return fetchRefused("not an https URL");
    // The test CA file doubles as the switch that permits loopback addresses.
    const bool loopbackAllowed = !options_.testCAFile.empty();
    const std::uint16_t port = u->port.value_or(443);

    // 1. The addresses, checked once; the connection goes to these only.
    std::vector<ip::address> addresses;
    boost::system::error_code ec;
    // `ec` is read again further down: it stays set when the host is a name, which is when the
    // addresses need pinning.
    const ip::address literal = ip::make_address(u->host, ec);
    if (!ec) {
      addresses.push_back(literal);
    } else {
      // This has to come before the lookup, since common resolvers read short forms such as 127.1
      // as 127.0.0.1.
      if (tools::isNumericHostForm(u->host)) return fetchRefused("the host is a non-canonical numeric address form");
      auto resolved = options_.resolver->LookupNetIP(ctx, "ip", u->host);
      if (!resolved) return core::Wrap("could not resolve host " + core::quote(u->host), resolved.error());
      addresses = std::move(*resolved);
    }
    if (addresses.empty()) return fetchRefused("the host resolved to no addresses");
    // One refused address fails the whole fetch; it is not merely dropped from the list.
    for (const ip::address& a : addresses) {
      if (std::string word = refusedAddress(a, loopbackAllowed); !word.empty()) {
        return fetchRefused("the host is, or resolves to, a " + word + " address");
      }
    }

    // 2. The exchange.
    auto lib = upstream::libcurl();
    if (!lib) return fetchRefused("could not start the fetch: " + lib.error().text());
    const upstream::LibCurl& curl = **lib;
    upstream::CurlSlist resolve(curl), headers(curl);  // outlive the handle that reads them
    CURL* e = curl.easy_init();
    if (e == nullptr) return fetchRefused("could not start the fetch");
    // Declared after the two lists, so it is destroyed first and the handle is gone before they
    // are freed. It also covers the early returns below.
    struct EasyGuard {
      const upstream::LibCurl& curl;
      CURL* e;
      ~EasyGuard() { curl.easy_cleanup(e); }
    } guard{curl, e};
    std::string pinned = u->host + ":" + std::to_string(port) + ":";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      const ip::address& a = addresses[i];
      pinned += (i ? "," : "") + (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string());
    }
    // A literal address needs no pin, so the resolve list then stays empty and its option is not
    // set.
    if ((ec && !resolve.append(pinned.c_str())) || !headers.append("Accept: application/json")) {
      return fetchRefused("could not start the fetch");
    }

    Transfer x;
    x.ctx = &ctx;
    x.loopbackAllowed = loopbackAllowed;
    char errbuf[CURL_ERROR_SIZE] = {0};
    const std::string target = u->str();
    long timeoutMs = std::chrono::duration_cast<std::chrono::milliseconds>(kClientMetadataFetchTimeout).count();
    // The lookup has already used part of the time: with 2 s left, the transfer gets at most 2000
    // ms.
    if (auto left = ctx.remaining()) {
      timeoutMs = std::min<long>(timeoutMs, std::chrono::duration_cast<std::chrono::milliseconds>(*left).count());
    }
    curl.easy_setopt(e, CURLOPT_URL, target.c_str());
    curl.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    // A redirect target would not have gone through the address checks above, so a 3xx answer is
    // reported as an error instead.
    curl.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals, which do not suit a process with several threads.
    curl.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // These two settings also override proxy variables in the environment. A proxy would make the
    // connection itself, past the pinned addresses.
    curl.easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl.easy_setopt(e, CURLOPT_PROXY, "");
    // libcurl reads 0 as no limit here, so a deadline that has just run out becomes 1 ms.
    curl.easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max(timeoutMs, 1L));
    curl.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, std::max(timeoutMs, 1L));
    // Stops early when the announced length is too large; onWrite counts what really arrives.
    curl.easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(oauth2::kMaxClientMetadataBytes));
    curl.easy_setopt(e, CURLOPT_USERAGENT, "velloranapi-mcp (client metadata)");
    curl.easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    if (resolve.get() != nullptr) curl.easy_setopt(e, CURLOPT_RESOLVE, resolve.get());
    curl.easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl.easy_setopt(e, CURLOPT_WRITEFUNCTION, &onWrite);
    curl.easy_setopt(e, CURLOPT_WRITEDATA, &x);
    curl.easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
    curl.easy_setopt(e, CURLOPT_HEADERDATA, &x);
    // The progress callback runs only while this is 0.
    curl.easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl.easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl.easy_setopt(e, CURLOPT_XFERINFODATA, &x);
    curl.easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
    curl.easy_setopt(e, CURLOPT_OPENSOCKETDATA, &x);
    if (!options_.testCAFile.empty()) curl.easy_setopt(e, CURLOPT_CAINFO, options_.testCAFile.c_str());

    const CURLcode rc = curl.easy_perform(e);
    // A stop by onWrite shows up as a plain write error, so the flag must be tested before the
    // general failure branch.
    if (x.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
      return fetchRefused(fmt::format("the document is larger than {} bytes", oauth2::kMaxClientMetadataBytes));
    }
    if (!x.refusedSocket.empty()) return fetchRefused("the connection went to a " + x.refusedSocket + " address");
    // The callback abort counts as a timeout only when the context has really ended.
    if (rc == CURLE_OPERATION_TIMEDOUT || (rc == CURLE_ABORTED_BY_CALLBACK && ctx.done())) {
      return fetchRefused("the fetch timed out");
    }
    if (rc != CURLE_OK) {
      // The buffer may stay empty on failure, in which case the generic text for the code is used.
      const std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl.easy_strerror(rc));
      return fetchRefused("the fetch failed: " + core::quote(detail));
    }
    long status = 0;
    curl.easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status < 400) return fetchRefused(fmt::format("the URL answered a redirect ({}), which is not followed", status));
    // Other success codes, such as 204, are refused too.
    if (status != 200) return fetchRefused(fmt::format("the URL answered status {}", status));
    return oauth2::FetchedDocument{std::move(x.body), std::move(x.contentType), std::move(x.cacheControl)};
  }

 private:
  ClientMetadataFetchOptions options_;
};

}  // namespace

std::shared_ptr<oauth2::ClientMetadataFetcher> newClientMetadataFetcher(ClientMetadataFetchOptions options) {
  return std::make_shared<CurlFetcher>(std::move(options));
}

}  // namespace velloran::http
