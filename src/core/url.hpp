// File: core/url.hpp
//
// parseURL: the one way the server reads a URL (base URLs, redirect URIs,
// issuers, addresses to fetch). Every decision about a host goes through it.
//
//   auto u = core::parseURL("http://127.0.0.1.nip.io:8089/cb");
//   u->host;           // "127.0.0.1.nip.io": a registered name, never 127.0.0.1
//   u->hostKind;       // URL::HostKind::Name
//   u->hostAndPort();  // "127.0.0.1.nip.io:8089"
//
// Boost.URL (1.81) reads the longest dotted IPv4 prefix as the host even
// when a host-name character follows, and hands the rest of the authority to
// the path ("127.0.0.1.nip.io" becomes 127.0.0.1 with the path ".nip.io").
// parseURL therefore reads the authority itself, whole: it is everything
// between "//" and the next "/", "?", "#" or the end, as RFC 3986 says. Boost
// checks the scheme, path, query and fragment, and its rules check each piece
// of the authority.
//
// Host names are read as browsers read them: a name with non-ASCII
// characters (written as they are or percent-encoded) goes through the
// UTS #46 mapping, so "127.0.0.1%C2%AD" (a soft hyphen) is the address
// 127.0.0.1 and "loc%C2%ADalhost" is the name localhost; every host
// decision compares mapped names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace velloran::core {

// URL: a URL whose authority was read whole.
struct URL {
  enum class HostKind { None, Name, IPv4, IPv6 };
  std::string scheme;          // lower-cased; empty for a relative reference
  std::string userinfo;        // as written (percent-encoded)
  std::string host;            // decoded and mapped: a name is lower-case ASCII; IPv6 without brackets, zone kept
  HostKind hostKind = HostKind::None;  // None when the host is empty
  std::optional<std::uint16_t> port;   // absent when no port was written
  std::string portText;        // as written, may be empty ("http://h:/")
  std::string path, query, fragment;  // as written (encoded); query/fragment without ? and #
  bool hasAuthority = false, hasQuery = false, hasFragment = false;

  // hostAndPort(): the host as in `host` ("[...]" around an IPv6 address)
  // and ":" + portText when a port was written: "h:8080", "[::1]:8443", "h".
  std::string hostAndPort() const;

  // str(): the URL written back: lower-cased scheme and host (a mapped
  // name in its ASCII form), a zone percent-encoded again, everything else
  // as written. parseURL(u.str()) reads the same URL.
  std::string str() const;
};

// parseURL(): an absolute URL or a relative reference (RFC 3986), refused
// unless its authority was read whole: after a dotted IPv4 host the next
// character must be ':', '/', '?', '#' or the end; otherwise the host is a
// registered name (so "127.0.0.1.nip.io" is the name, never the address
// 127.0.0.1, and "127.0.0.1x" is a name). Also refused: a port above 65535
// or with other characters than digits, a percent-escape in a host name that
// stands for an ASCII character ("%31%32%37.0.0.1": the address it spells
// must not hide behind a name), IPvFuture literals, and a name with
// non-ASCII characters that the UTS #46 mapping refuses (invalid UTF-8, a
// disallowed character, a bad A-label), maps to nothing, or maps to a
// character no host name holds. A name that maps to a dotted IPv4 address
// is that address (HostKind::IPv4). The error's text
// names the fault ("invalid port \":99999\" after host") without the URL;
// callers say which URL it was.
Result<URL> parseURL(std::string_view text);

// percentDecode(): `s` with each "%XX" escape replaced by its byte (the user
// information of a URL, which parseURL keeps as written). A '%' that starts
// no valid escape stays as it is.
std::string percentDecode(std::string_view s);

}  // namespace velloran::core
