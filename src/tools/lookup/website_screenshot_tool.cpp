/*
 * Serves one tool call that turns a page URL into a picture plus a short JSON summary. Handle runs
 * as a straight line: bind and check the arguments, screen the URL, make the single upstream
 * request, tidy the returned base64 text, measure it and build the answer. One string carries the
 * picture throughout: the helpers edit it in place, the decode only measures it, and it is finally
 * moved into the image item. Argument faults leave as a core::Error, while a refused URL, a failed
 * request or a bad payload becomes a response::Error result.
 */
#include "tools/lookup/website_screenshot_tool.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "args/bind.hpp"
#include "args/errors.hpp"
#include "args/validation.hpp"
#include "callctx/values.hpp"
#include "core/base64.hpp"
#include "core/strings.hpp"
#include "response/response.hpp"
#include "tools/lookup/lookup_tool.hpp"
#include "tools/lookup/ssrf.hpp"
#include "upstream/whois_client.hpp"

namespace velloran::tools {

namespace {

namespace json = boost::json;

// The output formats and their MIME types.
struct Format {
  std::string_view type, mimeType;
};
// A new format needs a row here and an entry in kTypes: kTypes decides which values are accepted,
// this table which MIME type is reported. With the row missing, mimeTypeOf would yield an empty
// string.
constexpr Format kFormats[] = {
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"pdf", "application/pdf"},
};
constexpr std::array<std::string_view, 3> kTypes{"png", "jpg", "pdf"};

// Width, height and fullPage stay optional all the way to the request, so an omitted argument is
// not confused with 0 or false.
struct ScreenshotArgs {
  std::string url;
  std::optional<std::string> type;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<bool> fullPage;
};

// Both the binding in Handle and the published schema are made from this table, so they cannot
// drift apart. The "png" default shown to clients must match the fallback that Handle sets for
// itself.
constexpr auto kScreenshotArgs = args::argTable(
    args::arg("url", &ScreenshotArgs::url,
              args::String{.description = "The fully-qualified URL of the page to capture (e.g. "
                                          "https://example.com/login).",
                           .required = true}),
    args::arg("type", &ScreenshotArgs::type,
              args::String{.description = "Output format of the screenshot: \"png\" (default) or \"jpg\" for raster "
                                          "images, or \"pdf\" for a PDF rendering.",
                           .defaultValue = "png",
                           .enumValues = kTypes}),
    args::arg("width", &ScreenshotArgs::width,
              args::Number{.description = "Viewport width in pixels. Optional; the API uses a default when omitted."}),
    args::arg("height", &ScreenshotArgs::height,
              args::Number{.description = "Viewport height in pixels. Optional; the API uses a default when omitted."}),
    args::arg("full_page", &ScreenshotArgs::fullPage,
              args::Boolean{.description = "If true, capture the full scrollable page rather than just the viewport."}));

constexpr ToolText kScreenshotText{
    .name = "website_screenshot",
    .title = "Website Screenshot",
    .description =
        "Capture a screenshot of a web page for a URL and return it as a native image content block, plus a small "
        "JSON summary with its MIME type, decoded byte size and chosen type. Set `type` to \"png\" (default) or "
        "\"jpg\" for a raster image, or \"pdf\" to render the page as a PDF; set the viewport `width` and `height` "
        "in pixels, and `full_page` to capture the whole scrollable page. Use this to obtain visual evidence of how "
        "a site looks, for example a suspicious, phishing or typosquatting page found by another tool. Do NOT use "
        "this to read a page's text, to fetch DNS or WHOIS records (use `dns_lookup` / `whois`), or to classify "
        "the site (use `categorization`).",
    .params = args::schemaOf<kScreenshotArgs>,
};

std::string_view mimeTypeOf(std::string_view type) {
  for (const Format& f : kFormats) {
    if (f.type == type) return f.mimeType;
  }
  return {};
}

// stripDataURIPrefix(): the body trimmed of white space, without a leading
// "data:<mime>;base64," when it has one. Edits the body in place: it may
// be tens of megabytes.
void stripDataURIPrefix(std::string& body) {
  const std::string_view trimmed = core::trimSpace(body);
  // The trimmed view points into the body, so both offsets are worked out before anything is
  // erased. For " data:image/png;base64,iVBO" plus a newline, begin is 1 and end is 27; the marker
  // lies 14 characters into the view, which moves begin to 1 + 14 + 8 = 23.
  std::size_t begin = static_cast<std::size_t>(trimmed.data() - body.data());
  const std::size_t end = begin + trimmed.size();
  constexpr std::string_view kMarker = ";base64,";
  if (trimmed.starts_with("data:")) {
    // With "data:" but no marker the text is left whole, and decodedLen then refuses it, because a
    // colon is not in the base64 alphabet.
    if (const auto at = trimmed.find(kMarker); at != std::string_view::npos) begin += at + kMarker.size();
  }
  // The tail goes first because end counts from the old start of the string; cutting the front
  // first would shift it.
  body.erase(end);
  body.erase(0, begin);
}

// dropLineBreaks(): the base64 text without the CR and LF characters that
// wrap it in lines (MIME-style answers), which standard decoders skip; no
// other white space is skipped. In place, for the same reason; the image
// then travels as one unbroken line.
void dropLineBreaks(std::string& text) {
  std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
}

// decodedLen(): the size of what the base64 text encodes, padded or not.
// An empty payload is no picture: it is refused, not passed on as one.
core::Result<std::size_t> decodedLen(std::string_view text) {
  text = core::trimSpace(text);
  if (text.empty()) return core::Error::New("the screenshot payload is empty");
  // Padded text is tried first, then unpadded: "iVBORw==" passes the first attempt and "iVBORw"
  // the second, both giving 4 bytes. If both fail, the error reported is that of the second
  // attempt.
  auto bytes = core::base64Decode(text, core::Base64::Std);
  if (!bytes) bytes = core::base64Decode(text, core::Base64::RawStd);
  if (!bytes) return core::Wrap("failed to base64-decode screenshot payload", bytes.error());
  return bytes->size();
}

}  // namespace

// Handle dereferences resolver_ without a test, so a null argument has to be replaced here. The
// definition is built once because definition() returns a reference to it.
WebsiteScreenshotTool::WebsiteScreenshotTool(upstream::WhoisClient& client, std::shared_ptr<IPResolver> resolver)
    : client_(client),
      resolver_(resolver ? std::move(resolver) : systemResolver()),
      definition_(lookupDefinition(kScreenshotText)) {}

core::Result<mcp::CallToolResult> WebsiteScreenshotTool::Handle(const core::Context& ctx,
                                                               const mcp::CallToolRequest& req) {
  auto args = args::bindArgs<ScreenshotArgs>(req.arguments, kScreenshotArgs);
  if (!args) return core::Wrap("failed to parse tool input", args::ParseJSONUnmarshalError(args.error()));
  // Catches a url that was given as an empty string.
  if (args->url.empty()) return core::Wrap("validation failed", args::NewRequiredError("url"));
  std::string type = "png";
  // The lowered copy is used from here on, so "PNG" is checked, sent upstream, matched to a MIME
  // type and reported as "png".
  if (args->type) {
    type = core::toLowerAscii(*args->type);
    if (auto err = args::ValidateEnum("type", type, kTypes)) return core::Wrap("validation failed", err);
  }

  if (core::Error refused = screenURLForSSRF(ctx, args->url, *resolver_)) {
    return response::Error(core::Wrap("refusing to capture screenshot", refused));
  }

  // The URL goes upstream exactly as the caller sent it.
  auto body = client_.GetWebsiteScreenshot(ctx, callctx::TokenFromContext(ctx),
                                           {.URL = args->url,
                                            .Type = type,
                                            .ImageOutputFormat = "base64",
                                            .Width = args->width,
                                            .Height = args->height,
                                            .FullPage = args->fullPage});
  if (!body) return response::Error(core::Wrap("failed to capture website screenshot", body.error()));

  stripDataURIPrefix(*body);
  dropLineBreaks(*body);
  // Measured after both clean-ups, since a prefix would make the decode fail, and before the body
  // is moved into the result.
  auto size = decodedLen(*body);
  if (!size) {
    return response::Error(core::Wrap("failed to decode screenshot data", size.error(), core::Category::BadResponse));
  }

  const std::string_view mimeType = mimeTypeOf(type);
  auto summary = response::JSON(
      client_.GetBranding(),
      json::object{{"mimeType", mimeType}, {"sizeBytes", static_cast<std::uint64_t>(*size)}, {"type", type}});
  if (!summary) return core::Wrap("failed to format response", summary.error());

  mcp::CallToolResult result;
  // Moving avoids copying a large picture; the body must not be read after this line.
  result.content.push_back(mcp::Content::makeImage(std::move(*body), std::string(mimeType)));
  for (mcp::Content& c : summary->content) result.content.push_back(std::move(c));
  return result;
}

}  // namespace velloran::tools
