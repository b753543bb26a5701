// Fuzzes what the OAuth2 pages read from a browser or a client: form bodies
// and query strings, host:port texts, PKCE values and redirect addresses,
// and the escapes that put such text back into a page. The input's first
// line is one text, the rest another, for the functions that take two.
//
// Beyond not crashing:
//  - a form that parses comes back the same from its own encoding (keys
//    sorted, the values of one key in order), and the lenient reader
//    agrees with the strict one wherever the strict one succeeds;
//  - escaped text can never close an HTML attribute, open a tag or end a
//    script string, and an untrusted address is either refused or keeps a
//    safe scheme.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/strings.hpp"
#include "oauth2/config.hpp"
#include "oauth2/form.hpp"
#include "oauth2/http_util.hpp"
#include "oauth2/page.hpp"
#include "oauth2/pkce.hpp"

namespace {

using velloran::oauth2::Values;

void check(bool ok) {
  if (!ok) std::abort();
}

bool hasAny(std::string_view text, std::string_view chars) { return text.find_first_of(chars) != std::string_view::npos; }

void formRoundTrip(std::string_view text) {
  namespace oauth2 = velloran::oauth2;
  const auto form = oauth2::parseForm(text);
  const Values lenient = oauth2::parseQueryLenient(text);
  if (!form) return;
  check(lenient == *form);
  Values sorted = *form;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const auto again = oauth2::parseForm(oauth2::encodeQuery(*form));
  check(again && *again == sorted);
}

void escapes(std::string_view text) {
  namespace oauth2 = velloran::oauth2;
  check(!hasAny(oauth2::escapeHTML(text), std::string_view("<>\"'\0", 5)));
  const std::string js = oauth2::escapeJSString(text);
  check(!hasAny(js, std::string_view("<>\"'/\n\r\0", 8)));
  for (std::size_t at = js.find('\\'); at != std::string::npos; at = js.find('\\', at + 1)) {
    check(at + 1 < js.size() && js[at + 1] == 'u');
  }
  const std::string filtered = oauth2::filterURL(text, false);
  check(!hasAny(filtered, "<>\"' \t\n"));
  const std::size_t colon = filtered.find(':');
  const std::size_t stop = filtered.find_first_of("/?#");
  if (filtered != "#ZgotmplZ" && colon != std::string::npos && (stop == std::string::npos || colon < stop)) {
    const std::string scheme = velloran::core::toLowerAscii(filtered.substr(0, colon));
    check(scheme == "http" || scheme == "https" || scheme == "mailto");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace oauth2 = velloran::oauth2;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = in.find('\n');
  const std::string_view first = in.substr(0, newline);
  const std::string_view rest = newline == std::string_view::npos ? std::string_view() : in.substr(newline + 1);

  formRoundTrip(in);
  escapes(in);

  if (const auto hp = oauth2::splitHostPort(first)) check(hp->first.size() + hp->second.size() < first.size());
  (void)oauth2::isRedirectURIFormatAllowed(first);
  (void)oauth2::isLoopbackHost(first);
  (void)oauth2::matchLoopbackRedirectURI(first, rest);
  (void)oauth2::ValidateCodeChallenge(first, rest);
  (void)oauth2::ValidateCodeVerifier(rest, oauth2::s256Challenge(rest), first);
  return 0;
}
