/*
 * Checks a request's framing headers and settles its target. framingFault returns a fixed reason,
 * or an empty view when it finds no fault; adoptTarget returns the decoded path. framingFault
 * belongs first, because adoptTarget may replace Host and so hide a missing or repeated one.
 */
#include "http/request_head.hpp"

#include "core/strings.hpp"
#include "core/url.hpp"

namespace velloran::http {

namespace {

std::string_view view(boost::beast::string_view s) { return {s.data(), s.size()}; }

}  // namespace

std::string_view framingFault(const Request& req) {
  if (const std::size_t codings = req.count(field::transfer_encoding); codings > 0) {
    if (req.version() < 11) return "Transfer-Encoding in an HTTP/1.0 request";
    // "Chunked" passes; "gzip, chunked" and a repeated header do not.
    if (codings > 1 || !core::equalsIgnoreCaseAscii(core::trimSpace(view(req[field::transfer_encoding])), "chunked")) {
      return "Transfer-Encoding other than chunked";
    }
  }
  const std::size_t hosts = req.count(field::host);
  if (hosts > 1) return "more than one Host";
  if (hosts == 0 && req.version() >= 11) return "HTTP/1.1 request without Host";
  return {};
}

core::Result<std::string> adoptTarget(Request& req) {
  const std::string_view target = view(req.target());
  // The query is cut off before decoding, so an encoded "%3F" stays in the path: "/a%20b?x=1"
  // gives "/a b".
  if (target.starts_with('/')) return core::percentDecode(target.substr(0, target.find('?')));

  auto u = core::parseURL(target);
  if (!u) return core::Wrap("unreadable request target", u.error());
  if ((u->scheme != "http" && u->scheme != "https") || !u->hasAuthority || u->host.empty() || !u->userinfo.empty()) {
    return core::Error::New("request target is neither a path nor an http URL");
  }
  std::string origin = u->path.empty() ? "/" : u->path;
  if (u->hasQuery) origin.append("?").append(u->query);
  std::string path = core::percentDecode(u->path.empty() ? std::string_view("/") : std::string_view(u->path));
  // The authority in the target overrides the Host header, so later host checks see the host
  // actually requested.
  req.set(field::host, u->hostAndPort());
  req.target(origin);
  return path;
}

}  // namespace velloran::http
