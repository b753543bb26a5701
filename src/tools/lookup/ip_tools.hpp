// File: tools/lookup/ip_tools.hpp
//
// The tools that look up one IP address (or what stands for one), each
// answering with the upstream's object unchanged:
//   - IpGeolocationTool, "ipgeolocation" (registry key "ip_geolocation"):
//     country, region, city, ISP and ASN of an IP address, a domain or an
//     e-mail address (at most one of them; none locates the server's own
//     outgoing address);
//   - IpNetblocksTool, "ip_netblocks": the netblocks matching an address, an
//     organisation search or an ASN, page by page (the caller passes the
//     last block's "inetnum" as `from_needle` to continue);
//   - VpnProxyDetectionTool, "vpn_proxy_detection": whether an address is a
//     VPN, proxy, Tor exit, relay, hosting or CDN network; fields the plan
//     does not cover arrive as null and are passed on.
//
//   tools::IpGeolocationTool tool(client);
//   tool.Handle(ctx, req);  // {"ip_address":"8.8.8.8"}
#pragma once

#include "tools/lookup/lookup_tool.hpp"

namespace velloran::tools {

namespace detail {
struct IpGeolocationSpec;
struct IpNetblocksSpec;
struct VpnProxyDetectionSpec;
}  // namespace detail

using IpGeolocationTool = LookupTool<detail::IpGeolocationSpec>;
using IpNetblocksTool = LookupTool<detail::IpNetblocksSpec>;
using VpnProxyDetectionTool = LookupTool<detail::VpnProxyDetectionSpec>;
extern template class LookupTool<detail::IpGeolocationSpec>;
extern template class LookupTool<detail::IpNetblocksSpec>;
extern template class LookupTool<detail::VpnProxyDetectionSpec>;

}  // namespace velloran::tools
