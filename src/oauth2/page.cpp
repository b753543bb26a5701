/*
 * Assembles the facade's HTML pages from constant text and fills them with escaped values. Each
 * page is joined from a shared start, its own head lines, a shared middle, its body and an end,
 * then parsed into pieces on first use and kept for the life of the process. Rendering walks those
 * pieces and escapes each value as its placeholder asks, failing if a value is absent. Fragments
 * such as the return link are rendered first and then inserted raw into a page. The script
 * constant feeds both the authorization page and the policy's hash, so the two stay in step.
 */
#include "oauth2/page.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/hex.hpp"
#include "core/no_destructor.hpp"
#include "core/strings.hpp"
#include "core/url.hpp"

namespace velloran::oauth2 {

namespace {

// Starts with '#', so a link whose address was refused only points to a fragment of the page it is
// on.
constexpr std::string_view kUnsafeURL = "#ZgotmplZ";

// The built-in stylesheet: the few utility classes the two pages use.
constexpr std::string_view kPageCSS = R"CSS(
*{box-sizing:border-box;margin:0}
body{font-family:Inter,system-ui,sans-serif;background:rgb(248 250 252);color:rgb(15 23 42);min-height:100vh;display:flex;flex-direction:column;align-items:center;padding:2rem 1rem}
a{color:rgb(19 127 236)}
.logo{display:flex;align-items:center;gap:.5rem;font-weight:700;font-size:1.25rem;margin-bottom:1.5rem}
.card{background:#fff;border:1px solid rgb(226 232 240);border-radius:.75rem;box-shadow:0 1px 3px rgb(0 0 0/.08);max-width:32rem;width:100%;padding:2rem}
.icon{width:1.75rem;height:1.75rem;flex:none;color:rgb(19 127 236)}
.inline-icon .icon{width:1em;height:1em;vertical-align:-.125em;color:inherit}
.head{display:flex;align-items:center;gap:.75rem;margin-bottom:.5rem}
.alert .icon{color:rgb(220 38 38)}
h1{font-size:1.5rem;font-weight:700}
.muted{color:rgb(71 85 105);font-size:.9rem}
.box{border-radius:.5rem;padding:1rem;margin:1rem 0;font-size:.875rem;line-height:1.4}
.info{background:rgb(239 246 255);border:1px solid rgb(191 219 254)}
.warn{background:rgb(255 251 235);border:1px solid rgb(253 230 138)}
.mono{font-family:ui-monospace,monospace;word-break:break-all}
label{display:flex;gap:.5rem;align-items:center;font-weight:600;margin:1rem 0 .5rem}
.badge{font-size:.7rem;background:rgb(254 226 226);color:rgb(185 28 28);border-radius:9999px;padding:.1rem .5rem}
.row{display:flex;gap:.5rem}
input[type=password],input[type=text]{flex:1;border:1px solid rgb(203 213 225);border-radius:.5rem;padding:.6rem .75rem;font-size:1rem}
button,.button{display:inline-block;border:0;border-radius:.5rem;padding:.6rem 1rem;font-size:1rem;font-weight:600;cursor:pointer;text-decoration:none;text-align:center}
.primary{background:rgb(19 127 236);color:#fff;width:100%;margin-top:1rem}
.primary:disabled{opacity:.5;cursor:not-allowed}
.secondary{background:rgb(241 245 249);color:rgb(15 23 42)}
.error{color:rgb(220 38 38);font-size:.85rem;margin-top:.4rem;min-height:1.2em}
footer{margin-top:1.5rem;text-align:center;color:rgb(100 116 139);font-size:.8rem;line-height:1.6}
)CSS";

// The icons, drawn as inline SVG so that the pages need no icon font: a key,
// a lock, a check mark in a circle and an exclamation mark in a circle.
constexpr std::string_view kIconStart =
    R"SVG(<svg class="icon" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">)SVG";
// These four hold only the shapes, in the 24 by 24 coordinates of kIconStart's viewBox; icon()
// adds the opening and closing svg tags. They set no colour, because the stroke is currentColor
// and follows the stylesheet, for instance red inside .alert.
constexpr std::string_view kIconKey = R"SVG(<circle cx="7.5" cy="15.5" r="4.5"/><path d="M10.7 12.3 20 3M16 7l3 3M18.5 4.5l2 2"/>)SVG";
constexpr std::string_view kIconLock = R"SVG(<rect x="5" y="11" width="14" height="10" rx="2"/><path d="M8 11V7a4 4 0 0 1 8 0v4"/>)SVG";
constexpr std::string_view kIconCheck = R"SVG(<circle cx="12" cy="12" r="9"/><path d="m8 12.5 3 3 5-6"/>)SVG";
// The last segment, v.01, is almost without length; the round line caps turn it into the dot of
// the exclamation mark.
constexpr std::string_view kIconAlert = R"SVG(<circle cx="12" cy="12" r="9"/><path d="M12 7.5V13M12 16.5v.01"/>)SVG";

std::string icon(std::string_view shapes) { return std::string(kIconStart) + std::string(shapes) + "</svg>"; }

// A complete svg element with its own size and colours, so it does not go through icon() and the
// .icon rules do not touch it.
constexpr std::string_view kLogo =
    R"SVG(<svg width="32" height="32" viewBox="0 0 32 32" aria-hidden="true"><rect width="32" height="32" rx="8" fill="rgb(19 127 236)"/><path d="M8 9l8 15 8-15" stroke="#fff" stroke-width="3" fill="none" stroke-linecap="round" stroke-linejoin="round"/></svg>)SVG";

// The pages' shared beginning: up to the title (kPageStart, then the page's
// own head lines), and from the stylesheet to the logo (kPageHeadEnd).
constexpr std::string_view kPageStart = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
)HTML";
// Closes the head and opens the body, so a page's head lines must come before it and its body text
// after it. The stylesheet enters as a raw value and not as template text, so its braces are not
// parsed as placeholders.
constexpr std::string_view kPageHeadEnd = R"HTML(<style>{{raw:CSS}}</style>
</head>
<body>
<div class="logo">{{raw:Logo}}<span>Velloran API</span></div>
)HTML";

constexpr std::string_view kAuthorizeHead = R"HTML(<title>Velloran API Key Setup</title>
)HTML";
// The hidden inputs carry the authorization request through the form, so the POST repeats what the
// page was opened with. The script looks up the ids api_key, submit, key-error, toggle and year,
// and renaming one here without changing the script would stop it with an error. The submit button
// starts disabled and is enabled only by the script's check. ClientClaim needs a value even when
// there is no claim to show: an empty text leaves nothing behind, a missing entry makes render
// fail.
constexpr std::string_view kAuthorizeSource = R"HTML(<main class="card">
  <div class="head">{{raw:IconKey}}<h1>API Key Setup</h1></div>
  <p class="muted">Please provide your API key to authenticate your requests.</p>
  <div class="box info">
    <p>Find your API key on <a href="{{url:AccountURL}}" target="_blank" rel="noopener noreferrer">your account page</a>. See the <a href="{{url:DocsURL}}" target="_blank" rel="noopener noreferrer">MCP documentation</a> for details.</p>
    <p>No Velloran API account? <a href="{{url:SignupURL}}" target="_blank" rel="noopener noreferrer">Create one free</a></p>
  </div>
  <div class="box warn">
    <p><strong>You are authorizing an application to use your API key</strong></p>
    <p>Application: <span class="mono" id="client-id">{{text:ClientID}}</span></p>
{{raw:ClientClaim}}    <p>Your authorization code will be delivered to: <span class="mono" id="redirect-host">{{text:RedirectHost}}</span></p>
    <p>Only continue if you recognize this application and destination. Your API key authorizes access to your Velloran API account on its behalf.</p>
  </div>
  <form method="POST" action="/oauth/authorize" id="authorize-form">
    <input type="hidden" name="response_type" value="{{attr:ResponseType}}">
    <input type="hidden" name="client_id" value="{{attr:ClientID}}">
    <input type="hidden" name="redirect_uri" value="{{attr:RedirectURI}}">
    <input type="hidden" name="scope" value="{{attr:Scope}}">
    <input type="hidden" name="state" value="{{attr:State}}">
    <input type="hidden" name="code_challenge" value="{{attr:CodeChallenge}}">
    <input type="hidden" name="code_challenge_method" value="{{attr:CodeChallengeMethod}}">
    <input type="hidden" name="resource" value="{{attr:Resource}}">
    <input type="hidden" name="csrf_token" value="{{attr:CSRFToken}}">
    <label for="api_key">API Key <span class="badge">Required</span></label>
    <div class="row">
      <input type="password" id="api_key" name="api_key" required autocomplete="off" spellcheck="false"
             placeholder="{{attr:KeyPrefix}}..." pattern="{{attr:KeyPattern}}"
             title="The API key must start with {{attr:KeyPrefix}}" data-prefix="{{attr:KeyPrefix}}">
      <button type="button" class="secondary" id="toggle" aria-label="Show API key">Show</button>
    </div>
    <p class="error" id="key-error" role="alert"></p>
    <button type="submit" class="primary" id="submit" disabled>Save API Key</button>
  </form>
</main>
<footer>
  <p><span class="inline-icon">{{raw:IconLock}}</span> Protected with modern transport and token encryption.</p>
  <p>&copy; <span id="year"></span> {{text:Operator}}</p>
</footer>
<script>{{raw:Script}}</script>
</body>
</html>
)HTML";

// The page's one script, allowed by its hash (contentSecurityPolicy): fixed
// text, so the key prefix comes from the field's data-prefix attribute.
constexpr std::string_view kAuthorizeScript = R"JS(
(function () {
  var input = document.getElementById("api_key");
  var prefix = input.getAttribute("data-prefix");
  var submit = document.getElementById("submit");
  var error = document.getElementById("key-error");
  var toggle = document.getElementById("toggle");
  function check() {
    var v = input.value.trim();
    var ok = v.length > 3 && v.indexOf(prefix) === 0;
    submit.disabled = !ok;
    error.textContent = v !== "" && !ok ? "The API key must start with \"" + prefix + "\"." : "";
  }
  input.addEventListener("input", check);
  toggle.addEventListener("click", function () {
    var hidden = input.type === "password";
    input.type = hidden ? "text" : "password";
    toggle.textContent = hidden ? "Hide" : "Show";
    toggle.setAttribute("aria-label", hidden ? "Hide API key" : "Show API key");
  });
  document.getElementById("year").textContent = String(new Date().getFullYear());
  check();
})();
)JS";

constexpr std::string_view kSuccessHead = R"HTML(<meta http-equiv="refresh" content="0;url={{url:RedirectURL}}">
<title>Velloran API - Configured</title>
)HTML";
constexpr std::string_view kSuccessSource = R"HTML(<main class="card">
  <div class="head">{{raw:IconCheck}}<h1>API Key Setup</h1></div>
  <p class="muted">Your API key has been saved. You can close this window.</p>
  <a class="button primary" id="continue" href="{{url:RedirectURL}}">Continue to your client</a>
</main>
)HTML";

constexpr std::string_view kErrorHead = R"HTML(<title>Velloran API - Authorization Error</title>
)HTML";
// Description and Error are inserted as text, so markup in them is shown and not interpreted.
// ReturnLink is raw and must be either empty or the output of returnLinkTemplate(), whose own
// placeholders have already escaped the host and the address.
constexpr std::string_view kErrorSource = R"HTML(<main class="card">
  <div class="head alert">{{raw:IconAlert}}<h1>Authorization Failed</h1></div>
  <p class="muted" id="error-description">{{text:Description}}</p>
  <p class="mono muted" id="error-code">{{text:Error}}</p>
{{raw:ReturnLink}}</main>
)HTML";

// The end of the success and error pages: the footer with the year.
constexpr std::string_view kPageFooter = R"HTML(<footer>
  <p><span class="inline-icon">{{raw:IconLock}}</span> Protected with modern transport and token encryption.</p>
  <p>&copy; {{text:Year}} {{text:Operator}}</p>
</footer>
</body>
</html>
)HTML";

// The error page's way back to the client: a plain link the user may
// follow, never an automatic redirect.
constexpr std::string_view kReturnLinkSource = R"HTML(  <div class="box warn">
    <p>The application asked for the answer to go to: <span class="mono" id="redirect-host">{{text:RedirectHost}}</span></p>
    <p>Follow the link only if you recognize this application and destination.</p>
  </div>
  <a class="button secondary" id="return" href="{{url:ReturnURL}}" rel="noopener noreferrer">Return to the application</a>
)HTML";

// The name a client gives itself in its metadata document, shown as its own
// claim: the document is the client's word, not something this server checked.
constexpr std::string_view kClientClaimSource = R"HTML(    <p>It calls itself: <q id="client-name">{{text:ClientName}}</q> <span class="muted">(the application's own claim, published at the address above)</span></p>
)HTML";

bool urlByteAllowed(unsigned char c) {
  // RFC 3986 reserved and unreserved characters, and '%' (kept as written).
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // Space, double quote, angle brackets, backslash, control bytes and all bytes from 0x80 up are
  // missing here, so filterURL percent-escapes them. '&' and the single quote are allowed because
  // escapeHTML deals with them afterwards.
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string escapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // A single pass over the input, so the '&' of a reference just written is not escaped again.
  // Text that already holds a reference is shown literally: "&lt;" becomes "&amp;lt;".
  for (const char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      // HTML does not allow a NUL character, so it becomes U+FFFD, written here as its three UTF-8
      // bytes.
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

std::string escapeJSString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
                       c == '_' || c == '-' || c == '.' || c == ',' || c == ':' || c == '@';
    if (plain) {
      out += static_cast<char>(c);
    } else if (c < 0x80) {
      out += fmt::format("\\u{:04X}", c);
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 are the UTF-8 sequences E2 80 A8 and E2 80 A9. The length test in the
      // condition keeps a sequence cut off at the end of the input from being read past; its bytes
      // are copied as they are.
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";  // line breaks in a script
      // Skips the two continuation bytes; the loop's own increment passes the first byte.
      i += 2;
    } else {
      // Other bytes from 0x80 up belong to multi-byte characters and are copied one at a time,
      // which keeps valid UTF-8 intact.
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string filterURL(std::string_view url, bool trusted) {
  if (!trusted) {
    // The scheme is what comes before the first ':' when no '/', '?' or '#' precedes it.
    const std::size_t colon = url.find(':');
    // "/a:b" has its slash before the colon, so it counts as relative and passes, while
    // "javascript:x" has a scheme and is tested. A host with a port but no scheme, such as
    // "localhost:8080/x", is read as scheme "localhost" and refused.
    const std::size_t stop = url.find_first_of("/?#");
    if (colon != std::string_view::npos && (stop == std::string_view::npos || colon < stop)) {
      // Lower-cased first because schemes ignore case, so "HTTPS:" passes like "https:".
      const std::string scheme = core::toLowerAscii(url.substr(0, colon));
      if (scheme != "http" && scheme != "https" && scheme != "mailto") return std::string(kUnsafeURL);
    }
  }
  std::string normalised;
  // Runs for a value marked trustedURL too: the mark skips only the scheme test. "a b" becomes
  // "a%20b", and an existing "%20" stays as it is because '%' is an allowed byte.
  for (const unsigned char c : url) {
    if (urlByteAllowed(c)) {
      normalised += static_cast<char>(c);
    } else {
      core::appendPercentEscape(normalised, c);
    }
  }
  // HTML escaping comes last, over the finished address: "?a=1&b=2" becomes "?a=1&amp;b=2", which
  // the browser turns back into the original when it reads the attribute.
  return escapeHTML(normalised);
}

core::Result<Template> Template::parse(std::string_view source) {
  static constexpr std::pair<std::string_view, Escape> kEscapes[] = {
      {"text", Escape::Text}, {"attr", Escape::Attr}, {"url", Escape::URL}, {"js", Escape::JS}, {"raw", Escape::Raw}};
  // Cuts the source into pieces, each a literal followed by one placeholder. "a{{text:X}}b" gives
  // two: literal "a" with name X, then literal "b" with no name.
  Template t;
  Piece piece;
  while (!source.empty()) {
    const std::size_t open = source.find("{{");
    if (open == std::string_view::npos) {
      piece.literal += source;
      break;
    }
    piece.literal += source.substr(0, open);
    const std::size_t close = source.find("}}", open);
    // An opening without its closing braces is refused, as are a missing or unknown escape below,
    // so such mistakes surface when the page is parsed and not while a request is answered.
    if (close == std::string_view::npos) return core::Error::New("template: unclosed placeholder");
    const std::string_view inner = source.substr(open + 2, close - open - 2);
    // The first colon separates the escape from the name. Neither part is trimmed and the escape
    // is compared exactly, so "{{ text:X}}" is refused as unknown.
    const std::size_t colon = inner.find(':');
    if (colon == std::string_view::npos) return core::Error::New("template: placeholder without an escape");
    const auto* found = std::find_if(std::begin(kEscapes), std::end(kEscapes),
                                     [&](const auto& e) { return e.first == inner.substr(0, colon); });
    if (found == std::end(kEscapes)) return core::Error::New("template: unknown escape " + std::string(inner));
    piece.escape = found->second;
    piece.name = std::string(inner.substr(colon + 1));
    t.pieces_.push_back(std::move(piece));
    // The piece was moved from, so it is replaced by a fresh one before the next literal is
    // appended to it.
    piece = Piece{};
    source.remove_prefix(close + 2);
  }
  // The last piece holds the text after the final placeholder, possibly empty, and its empty name
  // tells render() that no value follows.
  t.pieces_.push_back(std::move(piece));
  return t;
}

core::Result<std::string> Template::render(const PageValues& values) const {
  std::string out;
  for (const Piece& p : pieces_) {
    out += p.literal;
    // A piece without a name has only its literal, so no value is looked up for it.
    if (p.name.empty()) continue;
    const auto it = values.find(p.name);
    // A missing value discards the output built so far, so a caller does not receive half a page.
    // Entries in the map that no placeholder names are ignored, which lets all pages share one
    // base set of values.
    if (it == values.end()) return core::Error::New("template: no value for " + p.name);
    const PageValue& v = it->second;
    // Inserted text is not scanned for placeholders again, so a value containing "{{raw:CSS}}"
    // appears in the page as those characters.
    switch (p.escape) {
      case Escape::Text:
      case Escape::Attr: out += escapeHTML(v.text); break;
      case Escape::URL: out += filterURL(v.text, v.trustedURL); break;
      case Escape::JS: out += escapeJSString(v.text); break;
      // Nothing is escaped here, so request data may reach a raw placeholder only inside a
      // fragment that was rendered with its own escapes.
      case Escape::Raw: out += v.text; break;
    }
  }
  return out;
}

namespace {

// parsedPage(): a built-in page's template; held by a NoDestructor by
// each caller, since a worker may still render one at exit.
Template parsedPage(std::string source) {
  auto parsed = Template::parse(source);
  if (!parsed) throw std::logic_error(parsed.error().text());  // a bug in the built-in pages
  return std::move(*parsed);
}

// builtIn(): a page of its own head lines and body, then `end` (the
// authorization page writes its own end, around its script).
Template builtIn(std::string_view head, std::string_view body, std::string_view end = kPageFooter) {
  // The parts are joined before parsing, so placeholders in the shared start, middle and footer
  // are filled by the same render() call as the page's own.
  return parsedPage(std::string(kPageStart) + std::string(head) + std::string(kPageHeadEnd) + std::string(body) +
                    std::string(end));
}

}  // namespace

const Template& authorizeTemplate() {
  // The empty end replaces the default kPageFooter, since kAuthorizeSource already has its footer
  // and closing tags; with the default the page would get both. The static is initialised once
  // even when several threads call first, and if parsing throws, the next call tries again.
  static const core::NoDestructor<Template> t(builtIn(kAuthorizeHead, kAuthorizeSource, ""));
  return *t;
}

const Template& successTemplate() {
  // Uses the default footer, which asks for Year. pageValues() has no such entry, so whoever
  // renders this page or the error page must supply it.
  static const core::NoDestructor<Template> t(builtIn(kSuccessHead, kSuccessSource));
  return *t;
}

const Template& errorTemplate() {
  static const core::NoDestructor<Template> t(builtIn(kErrorHead, kErrorSource));
  return *t;
}

const Template& returnLinkTemplate() {
  // A fragment goes through parsedPage() directly, because builtIn() would wrap it in a whole
  // document.
  static const core::NoDestructor<Template> t(parsedPage(std::string(kReturnLinkSource)));
  return *t;
}

const Template& clientClaimTemplate() {
  static const core::NoDestructor<Template> t(parsedPage(std::string(kClientClaimSource)));
  return *t;
}

const PageValues& pageValues() {
  // The names must match the placeholders above exactly. The map is shared by all callers and
  // returned const, so values of a single request belong in a copy.
  static const core::NoDestructor<PageValues> v(PageValues{
      {"CSS", {std::string(kPageCSS)}},
      {"Logo", {std::string(kLogo)}},
      {"IconKey", {icon(kIconKey)}},
      {"IconLock", {icon(kIconLock)}},
      {"IconCheck", {icon(kIconCheck)}},
      {"IconAlert", {icon(kIconAlert)}},
      {"Script", {std::string(kAuthorizeScript)}},
      {"Operator", {std::string(kOperatorName)}},
  });
  return *v;
}

std::string_view pageCSS() { return kPageCSS; }

std::string_view pageLogo() { return kLogo; }

// The page's check trims the input and wants more than 3 characters starting with data-prefix:
// with "vl_" as prefix, "vl_" alone keeps the button disabled and "vl_a" enables it.
std::string_view authorizeScript() { return kAuthorizeScript; }

const std::string& contentSecurityPolicy() {
  // The browser hashes the exact bytes between the script tags, including the constant's leading
  // line break. The script must therefore stay a raw placeholder with nothing added around it, or
  // the hash no longer matches and the script is blocked. The stylesheet is a style element in the
  // page, which is why style-src needs 'unsafe-inline'.
  static const core::NoDestructor<std::string> csp(
      "default-src 'self'; script-src 'sha256-" +
      core::base64Encode(core::sha256(kAuthorizeScript), core::Base64::Std) +
      "'; style-src 'unsafe-inline'; img-src 'self' data:; connect-src 'self'");
  return *csp;
}

}  // namespace velloran::oauth2
