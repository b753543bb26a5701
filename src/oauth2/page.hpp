// File: oauth2/page.hpp
//
// The facade's HTML pages: fixed templates filled by a small renderer whose
// every placeholder names how its value is escaped, so no value from a
// request can leave its place:
//
//   {{text:Name}}   HTML text                  & < > " ' as character references
//   {{attr:Name}}   a double-quoted attribute  the same
//   {{url:Name}}    an address in an attribute http, https, mailto and relative
//                   addresses pass (normalised); any other becomes an inert
//                   "#ZgotmplZ"; a value marked trusted skips the scheme filter
//   {{js:Name}}     inside a quoted script string: \uXXXX escapes
//   {{raw:Name}}    built-in text only (the stylesheet, the icons, a built-in
//                   fragment rendered with these same escapes)
//
//   auto page = oauth2::renderPage(oauth2::authorizeTemplate(), {{"ClientID", {id}}, ...});
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace velloran::oauth2 {

// The settings of the pages: where a user signs up, where their API keys are
// listed, the MCP documentation, the prefix every API key of the service
// begins with (checked by the page's script; the server checks a key's
// length and characters), and the footer's operator. The pages load nothing
// from another origin: the stylesheet, the icons (inline SVG) and the one
// script are part of the page.
inline constexpr std::string_view kSignupPage = "https://user.velloranapi.com/signup";
inline constexpr std::string_view kAccountKeysPage = "https://user.velloranapi.com/api-keys";
inline constexpr std::string_view kMCPDocsPage = "https://www.velloranapi.com/docs/mcp-server";
inline constexpr std::string_view kAPIKeyPrefix = "vl_";
inline constexpr std::string_view kOperatorName = "Velloran API";

struct PageValue {
  std::string text;
  bool trustedURL = false;  // {{url:...}} inserts it without the scheme filter
};
using PageValues = std::map<std::string, PageValue, std::less<>>;

// Template: a parsed page. Parsing fails on an unclosed or unknown placeholder.
class Template {
 public:
  static core::Result<Template> parse(std::string_view source);
  // Template::render(): an error when a placeholder has no value.
  core::Result<std::string> render(const PageValues& values) const;

 private:
  enum class Escape { Text, Attr, URL, JS, Raw };
  struct Piece {
    std::string literal;  // written as is, before the placeholder
    Escape escape = Escape::Text;
    std::string name;     // empty: no placeholder (the last piece)
  };
  std::vector<Piece> pieces_;
};

std::string escapeHTML(std::string_view s);
std::string escapeJSString(std::string_view s);
// filterURL(): the address normalised for an attribute, or "#ZgotmplZ" when
// its scheme is not http, https or mailto (relative addresses pass).
std::string filterURL(std::string_view url, bool trusted);

// The built-in pages, parsed once: the authorization page, the page that
// hands the code to the client, the error page, the error page's link back
// to the client (a fragment for {{raw:ReturnLink}}), and the name a client
// claims in its metadata document (a fragment for {{raw:ClientClaim}}).
const Template& authorizeTemplate();
const Template& successTemplate();
const Template& errorTemplate();
const Template& returnLinkTemplate();
const Template& clientClaimTemplate();

// pageValues(): what every page shows the same way: the stylesheet, the
// logo and the icons (inline SVG), and the operator.
const PageValues& pageValues();

// pageCSS(): the built-in stylesheet.
std::string_view pageCSS();
// pageLogo(): the service's logo as inline SVG.
std::string_view pageLogo();
// authorizeScript(): the authorization page's one script, as it stands in
// the page (between its script tags).
std::string_view authorizeScript();

// contentSecurityPolicy(): the Content-Security-Policy of every page: the
// page's own origin only, inline styles, and no script but the one whose
// SHA-256 it names.
const std::string& contentSecurityPolicy();

}  // namespace velloran::oauth2
