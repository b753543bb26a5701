// File: support/fake_ip_resolver.hpp
//
// FakeIPResolver: a resolver for the screenshot guard's tests. It answers
// the addresses or the error set for a host, "no such host" for any other,
// and writes down every host it was asked about.
//
//   testing::FakeIPResolver dns;
//   dns.answer("intranet.example", {"10.0.0.5"});
//   tools::screenURLForSSRF(ctx, "http://intranet.example/", dns);  // refused: private
#pragma once

#include <boost/asio/ip/address.hpp>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/lookup/ssrf.hpp"

namespace velloran::testing {

class FakeIPResolver : public tools::IPResolver {
 public:
  void answer(const std::string& host, const std::vector<std::string_view>& addresses) {
    std::vector<tools::IPAddress> out;
    for (std::string_view a : addresses) out.push_back(boost::asio::ip::make_address(std::string(a)));
    answers_.insert_or_assign(host, std::move(out));
  }
  void fail(const std::string& host, core::Error err) { answers_.insert_or_assign(host, std::move(err)); }

  const std::vector<std::string>& asked() const { return asked_; }

  core::Result<std::vector<tools::IPAddress>> LookupNetIP(const core::Context&, std::string_view network,
                                                          std::string_view host) override {
    asked_.push_back(std::string(network) + " " + std::string(host));
    if (auto it = answers_.find(std::string(host)); it != answers_.end()) return it->second;
    return core::Error::Of(tools::DNSError{.Err = "no such host", .Name = std::string(host), .IsNotFound = true});
  }

 private:
  std::map<std::string, core::Result<std::vector<tools::IPAddress>>> answers_;
  std::vector<std::string> asked_;
};

}  // namespace velloran::testing
