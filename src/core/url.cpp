#include "core/url.hpp"

#include <boost/url/grammar/hexdig_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/gen_delim_chars.hpp>
#include <boost/url/rfc/sub_delim_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url_view.hpp>
#include <idn2.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "core/hex.hpp"
#include "core/strings.hpp"
#include "core/text_format.hpp"

namespace velloran::core {

namespace {

namespace urls = boost::urls;
namespace grammar = boost::urls::grammar;

// RFC 3986 character classes.
constexpr grammar::lut_chars kRegNameChars = urls::unreserved_chars + urls::sub_delim_chars;
constexpr grammar::lut_chars kUserinfoChars = kRegNameChars + ':';
constexpr grammar::lut_chars kURLChars =
    urls::unreserved_chars + urls::sub_delim_chars + urls::gen_delim_chars + '%';
// A host name may also hold UTF-8 as it is, as browsers take it.
constexpr grammar::lut_chars kNonASCII([](char c) { return static_cast<unsigned char>(c) >= 0x80; });
constexpr grammar::lut_chars kHostNameChars = kRegNameChars + kNonASCII;


bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The offsets of the authority (after "//") when `text` has one: a scheme
// (ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":") or nothing, then "//".
// It ends at the first "/", "?" or "#" after it, or at the end.
std::optional<std::pair<std::size_t, std::size_t>> authoritySpan(std::string_view text) {
  std::size_t i = 0;
  if (!text.empty() && isAlpha(text[0])) {
    std::size_t j = 1;
    while (j < text.size() && (isAlpha(text[j]) || (text[j] >= '0' && text[j] <= '9') ||
                               text[j] == '+' || text[j] == '-' || text[j] == '.')) {
      ++j;
    }
    if (j < text.size() && text[j] == ':') i = j + 1;
  }
  if (text.substr(i, 2) != "//") return std::nullopt;
  const std::size_t start = i + 2;
  const std::size_t end = std::min(text.find_first_of("/?#", start), text.size());
  return std::pair{start, end};
}

// checkEncoded(): the fault of `s` as characters of `allowed` and
// percent-escapes, or "" when it has none. With `asciiEscapes` false an
// escape of an ASCII character is a fault.
std::string checkEncoded(std::string_view s, const grammar::lut_chars& allowed, std::string_view where,
                         bool asciiEscapes = true) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      const std::string_view escape = s.substr(i, 3);
      if (escape.size() < 3 || hexValue(escape[1]) < 0 || hexValue(escape[2]) < 0) {
        return "invalid URL escape " + quote(escape) + " in " + std::string(where);
      }
      if (!asciiEscapes && hexValue(escape[1]) < 8) {
        return "invalid URL escape " + quote(escape) + " in " + std::string(where) +
               " (an escaped ASCII character)";
      }
      i += 2;
    } else if (!allowed(c)) {
      return "invalid character " + quote(std::string_view(&c, 1)) + " in " + std::string(where);
    }
  }
  return {};
}

// Percent-encodes every byte outside `keep`.
std::string percentEncode(std::string_view s, const grammar::lut_chars& keep) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(ch)) {
      out.push_back(ch);
    } else {
      appendPercentEscape(out, c);
    }
  }
  return out;
}

// The first fault of `text` as a whole: a character no URL may hold, or a
// broken escape.
std::string describeSyntaxError(std::string_view text) {
  if (std::string why = checkEncoded(text, kURLChars, "URL"); !why.empty()) return why;
  return "invalid URL syntax";
}

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// mapHostName(): a decoded host name that holds non-ASCII characters, as
// browsers read it: UTS #46 mapping without transitional processing (libidn2),
// so that characters that map to nothing (a soft hyphen), to ASCII
// (full-width digits) or to a dot (an ideographic full stop) are read as
// they are read there, and the rest becomes A-labels ("xn--..."). A name
// the mapping refuses, one that maps to nothing, and one that maps to a
// character no host name may hold (a full-width "/" becomes "/") is an error.
Result<std::string> mapHostName(std::string_view name) {
  const std::string input(name);  // libidn2 reads a NUL-terminated string
  char* raw = nullptr;
  const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(input.c_str()),
                                reinterpret_cast<std::uint8_t**>(&raw), IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  const std::unique_ptr<char, decltype(&idn2_free)> owned(raw, &idn2_free);
  if (rc != IDN2_OK) {
    return Error::New("invalid international host name " + quote(name) + ": " + idn2_strerror(rc));
  }
  std::string mapped = toLowerAscii(raw ? std::string_view(raw) : std::string_view());
  if (mapped.empty()) return Error::New("international host name " + quote(name) + " maps to an empty name");
  for (const char c : mapped) {
    if (!kRegNameChars(c)) {
      return Error::New("international host name " + quote(name) + " maps to " + quote(mapped) +
                        ", which holds the character " + quote(std::string_view(&c, 1)));
    }
  }
  return mapped;
}

// readHost(): a bracketed IP literal, a dotted IPv4 address or a registered
// name, into `u`. A name with non-ASCII characters, written as they are or
// percent-encoded, is mapped as browsers map it first; when it then reads
// as a dotted IPv4 address it is that address.
Error readHost(std::string_view text, URL& u) {
  if (text.empty()) {
    u.hostKind = URL::HostKind::None;
    return {};
  }
  if (text.front() == '[') {  // text ends with ']' (readAuthority)
    std::string_view literal = text.substr(1, text.size() - 2);
    if (!literal.empty() && (literal.front() == 'v' || literal.front() == 'V')) {
      return Error::New("unsupported IPvFuture address " + quote(text));
    }
    std::string zone;
    if (const std::size_t pct = literal.find("%25"); pct != std::string_view::npos) {
      const std::string_view encodedZone = literal.substr(pct + 3);
      if (encodedZone.empty()) return Error::New("empty IPv6 zone in host " + quote(text));
      if (std::string why = checkEncoded(encodedZone, urls::unreserved_chars, "IPv6 zone"); !why.empty()) {
        return Error::New(std::move(why));
      }
      zone = percentDecode(encodedZone);
      literal = literal.substr(0, pct);
    }
    if (!urls::parse_ipv6_address(literal)) return Error::New("invalid IPv6 address " + quote(text));
    u.host = toLowerAscii(literal);
    if (!zone.empty()) u.host += "%" + zone;
    u.hostKind = URL::HostKind::IPv6;
    return {};
  }
  if (urls::parse_ipv4_address(text)) {
    u.host = std::string(text);
    u.hostKind = URL::HostKind::IPv4;
    return {};
  }
  if (std::string why = checkEncoded(text, kHostNameChars, "host name", false); !why.empty()) {
    return Error::New(std::move(why));
  }
  std::string name = percentDecode(text);
  if (!isASCII(name)) {
    auto mapped = mapHostName(name);
    if (!mapped) return mapped.error();
    name = std::move(*mapped);
    if (urls::parse_ipv4_address(name)) {
      u.host = std::move(name);
      u.hostKind = URL::HostKind::IPv4;
      return {};
    }
  }
  u.host = toLowerAscii(name);
  u.hostKind = URL::HostKind::Name;
  return {};
}

// readAuthority(): [ userinfo "@" ] host [ ":" port ], read whole.
Error readAuthority(std::string_view text, URL& u) {
  if (const std::size_t at = text.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = text.substr(0, at);
    if (std::string why = checkEncoded(userinfo, kUserinfoChars, "user information"); !why.empty()) {
      return Error::New(std::move(why));
    }
    u.userinfo = std::string(userinfo);
    text.remove_prefix(at + 1);
  }

  std::string_view host = text;
  std::optional<std::string_view> port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return Error::New("missing ']' in host");
    host = text.substr(0, close + 1);
    const std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error::New("invalid character " + quote(after.substr(0, 1)) + " after host");
      port = after.substr(1);
    }
  } else if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (Error err = readHost(host, u)) return err;

  if (port) {
    std::uint32_t value = 0;
    const char* first = port->data();
    const char* last = first + port->size();
    const bool digits = std::all_of(first, last, [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) return Error::New("invalid port " + quote(":" + std::string(*port)) + " after host");
    if (!port->empty()) {
      auto [end, ec] = std::from_chars(first, last, value);
      if (ec != std::errc() || value > 65535) {
        return Error::New("invalid port " + quote(":" + std::string(*port)) + " after host: above 65535");
      }
      u.port = static_cast<std::uint16_t>(value);
    }
    u.portText = std::string(*port);
  }
  return {};
}

}  // namespace

std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const int hi = s[i] == '%' && i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
    const int lo = hi >= 0 ? hexValue(s[i + 2]) : -1;
    if (lo >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string URL::hostAndPort() const {
  std::string out = hostKind == HostKind::IPv6 ? "[" + host + "]" : host;
  if (!portText.empty()) out += ":" + portText;
  return out;
}

std::string URL::str() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (hasAuthority) {
    out += "//";
    if (!userinfo.empty()) out += userinfo + "@";
    switch (hostKind) {
      case HostKind::None: break;
      case HostKind::IPv4: out += host; break;
      case HostKind::Name: out += percentEncode(host, kRegNameChars); break;
      case HostKind::IPv6: {
        const std::size_t pct = host.find('%');
        out += "[" + host.substr(0, pct);
        if (pct != std::string::npos) out += "%25" + percentEncode(host.substr(pct + 1), urls::unreserved_chars);
        out += "]";
        break;
      }
    }
    if (!portText.empty()) out += ":" + portText;
  }
  out += path;
  if (hasQuery) out += "?" + query;
  if (hasFragment) out += "#" + fragment;
  return out;
}

Result<URL> parseURL(std::string_view text) {
  URL u;
  // Boost reads everything but the authority: the text with the authority
  // left out ("http://h:1/p?q" is read as "http:///p?q").
  std::string withoutAuthority;
  std::string_view rest = text;
  const auto span = authoritySpan(text);
  if (span) {
    const auto [start, end] = *span;
    if (Error err = readAuthority(text.substr(start, end - start), u)) return err;
    u.hasAuthority = true;
    withoutAuthority.reserve(text.size() - (end - start));
    withoutAuthority.append(text.substr(0, start)).append(text.substr(end));
    rest = withoutAuthority;
  }

  const auto parsed = urls::parse_uri_reference(rest);
  if (!parsed) return Error::New(describeSyntaxError(rest));
  const urls::url_view& v = *parsed;
  if (v.has_authority() != u.hasAuthority || !v.encoded_authority().empty()) {
    return Error::New("invalid URL syntax");  // the two readings disagree: refuse
  }
  u.scheme = toLowerAscii(v.scheme());
  u.path = std::string(v.encoded_path());
  u.hasQuery = v.has_query();
  u.query = std::string(v.encoded_query());
  u.hasFragment = v.has_fragment();
  u.fragment = std::string(v.encoded_fragment());
  return u;
}

}  // namespace velloran::core
