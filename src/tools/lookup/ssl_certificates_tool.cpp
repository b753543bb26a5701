/*
 * Describes the ssl_certificates tool to the LookupTool template and instantiates it. One argument
 * table ties the JSON names to SslArgs and also yields the published schema; toParams then maps
 * the bound arguments onto the parameters of GetSSLCertificates.
 */
#include "tools/lookup/ssl_certificates_tool.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "tools/lookup/lookup_tool_impl.hpp"

namespace velloran::tools {

namespace detail {

namespace {

// The two options are optional so that an absent one stays distinct from an explicit false, a
// difference toParams passes on.
struct SslArgs {
  std::string domain;
  std::optional<bool> includeChain;
  std::optional<bool> useFreshData;
};

}  // namespace

// Named outside the anonymous namespace because the header forward-declares it for the
// SslCertificatesTool alias.
struct SslCertificatesSpec {
  using Args = SslArgs;
  static constexpr auto kArgs = args::argTable(
      args::arg("domain", &Args::domain,
                args::String{.description = "The domain name to check TLS certificate for (e.g., example.com)",
                             .required = true}),
      args::arg("include_chain", &Args::includeChain,
                args::Boolean{.description = "Whether to include the full certificate chain in the response; "
                                             "defaults to false",
                              .defaultValue = false}),
      args::arg("use_fresh_data", &Args::useFreshData,
                args::Boolean{.description = "Whether to get fresh data instead of cached results; defaults to false",
                              .defaultValue = false}));
  // The parameters come from kArgs, so a change to that table changes binding and schema together.
  static constexpr ToolText kText{
      .name = "ssl_certificates",
      .title = "SSL Certificates",
      .description =
          "Retrieve TLS certificate details for a domain \xE2\x80\x94 issuer, validity period, subject alternative "
          "names (SANs), chain trust status. Optionally returns the full chain. Use this when investigating "
          "SAN-based pivots (other domains on the same cert), expired/self-signed cert posture, or CT-log "
          "evidence of recent issuance. Do NOT use this to enumerate subdomains directly (use `subdomain_lookup`); "
          "SANs are a side effect, not the primary signal.",
      .params = args::schemaOf<kArgs>,
  };
  static constexpr auto kOperation = &upstream::WhoisClient::GetSSLCertificates;
  static constexpr std::string_view kFailure = "failed to get SSL certificate details";

  // Only the domain needs a check: true, false and absent are all valid for both options.
  static core::Error check(Args& a) { return requireText("domain", a.domain); }

  // false is sent as 0; an absent option is not sent.
  static upstream::GetSSLCertificatesParams toParams(const Args& a) {
    // With include_chain false and use_fresh_data omitted, WithChain goes out as 0 and HardRefresh
    // is not sent.
    return {.DomainName = a.domain, .WithChain = flag(a.includeChain), .HardRefresh = flag(a.useFreshData)};
  }
};

}  // namespace detail

// Must stay after the complete Spec. The header's extern template suppresses implicit
// instantiation elsewhere, so users of the tool link against this one.
template class LookupTool<detail::SslCertificatesSpec>;

}  // namespace velloran::tools
