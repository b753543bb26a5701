// libFuzzer target: the checked URL helper and the screenshot address guard
// behind it. A URL that parses must parse again, to the same parts, from its
// written-back form, and a host name it reads is ASCII (non-ASCII names are
// mapped as browsers map them). The guard, with every name resolving to the
// addresses the first byte picks, must refuse a URL whose host is or
// resolves to an internal address, and must never ask the resolver about an
// IP literal or a name that is not ASCII.
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/strings.hpp"
#include "core/url.hpp"
#include "tools/lookup/ssrf.hpp"

namespace {

using namespace velloran;

bool isASCII(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool sameParts(const core::URL& a, const core::URL& b) {
  return a.scheme == b.scheme && a.userinfo == b.userinfo && a.host == b.host && a.hostKind == b.hostKind &&
         a.port == b.port && a.portText == b.portText && a.path == b.path && a.query == b.query &&
         a.fragment == b.fragment && a.hasAuthority == b.hasAuthority && a.hasQuery == b.hasQuery &&
         a.hasFragment == b.hasFragment;
}

// Any name resolves to one of these sets.
const std::vector<std::vector<std::string_view>> kAnswers = {
    {"93.184.216.34"}, {"10.0.0.5"}, {"::1"}, {"93.184.216.34", "169.254.169.254"}, {"2606:2800:220:1::"}, {}};

class AnyNameResolver : public tools::IPResolver {
 public:
  explicit AnyNameResolver(const std::vector<std::string_view>& answer) {
    for (std::string_view a : answer) addrs_.push_back(boost::asio::ip::make_address(std::string(a)));
  }
  core::Result<std::vector<tools::IPAddress>> LookupNetIP(const core::Context&, std::string_view,
                                                          std::string_view host) override {
    asked = true;
    if (tools::isNumericHostForm(host)) std::abort();  // a literal is judged without the resolver
    if (!isASCII(host)) std::abort();                   // the resolver sees mapped names only
    if (addrs_.empty()) return core::Error::Of(tools::DNSError{.Err = "no such host", .Name = std::string(host)});
    return addrs_;
  }
  bool blocked() const {
    for (const auto& a : addrs_) {
      if (tools::isBlockedAddr(a).first) return true;
    }
    return false;
  }
  bool asked = false;

 private:
  std::vector<tools::IPAddress> addrs_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (auto u = core::parseURL(text)) {
    if (u->hostKind == core::URL::HostKind::Name && !isASCII(u->host)) std::abort();
    auto again = core::parseURL(u->str());
    if (!again || !sameParts(*u, *again)) std::abort();
  }

  AnyNameResolver resolver(kAnswers[data[0] % kAnswers.size()]);
  const core::Error refusal = tools::screenURLForSSRF(core::Context::background(), text, resolver);
  if (!refusal && resolver.asked && resolver.blocked()) std::abort();
  if (!refusal) {
    auto u = core::parseURL(core::trimSpace(text));  // the guard reads the URL trimmed
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) std::abort();
    if (u->hostKind == core::URL::HostKind::IPv4 || u->hostKind == core::URL::HostKind::IPv6) {
      boost::system::error_code ec;
      const auto addr = boost::asio::ip::make_address(u->host, ec);
      if (!ec && tools::isBlockedAddr(addr).first) std::abort();
    }
  }
  return 0;
}
