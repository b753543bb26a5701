// File: tools/lookup/ssl_certificates_tool.hpp
//
// SslCertificatesTool: the "ssl_certificates" tool, which returns the TLS
// certificate details of one domain (issuer, validity, subject alternative
// names, chain trust status, optionally the whole chain) as the upstream
// SSL certificates service answers them.
//
//   tools::SslCertificatesTool tool(client);
//   tool.Handle(ctx, req);  // {"domain":"example.com","include_chain":true}
#pragma once

#include "tools/lookup/lookup_tool.hpp"

namespace velloran::tools {

namespace detail {
struct SslCertificatesSpec;
}
using SslCertificatesTool = LookupTool<detail::SslCertificatesSpec>;
extern template class LookupTool<detail::SslCertificatesSpec>;

}  // namespace velloran::tools
