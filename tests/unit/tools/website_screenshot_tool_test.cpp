/*
 * Checks how a screenshot call travels from raw JSON arguments to an MCP result, with a mocked
 * upstream client and a resolver of fixed answers. Arguments are validated first, then the URL is
 * checked, with host names going through the resolver, then the upstream is asked, and last its
 * payload is decoded. Bad arguments come back as a failed Result, while a refused URL, an upstream
 * failure and an undecodable payload come back as a successful Result marked isError. The clients
 * are StrictMocks, so an upstream request that a test does not expect fails it.
 */
#include "tools/lookup/website_screenshot_tool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "args/errors.hpp"
#include "args/validation.hpp"
#include "callctx/values.hpp"
#include "core/base64.hpp"
#include "response/response.hpp"
#include "support/fake_ip_resolver.hpp"
#include "support/fake_whois_client.hpp"
#include "support/tool_call.hpp"
#include "upstream/errors.hpp"

namespace velloran::tools {
namespace {

namespace json = boost::json;
using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SaveArg;
using ::testing::StrictMock;
using velloran::testing::FakeIPResolver;
using velloran::testing::FakeWhoisClient;

mcp::CallToolRequest screenshotCall(std::string_view arguments) {
  return velloran::testing::toolCall("website_screenshot", arguments);
}

// One name has a public address, one a private address and one fails with a timeout, which covers
// the accepted, refused and unresolved outcomes. The resolver records the names it is asked for,
// so each tool gets a new one.
std::shared_ptr<FakeIPResolver> dns() {
  auto d = std::make_shared<FakeIPResolver>();
  d->answer("site.example", {"93.184.216.34"});
  d->answer("intranet.example", {"10.0.0.5"});
  d->fail("slow.example", core::Error::Of(DNSError{.Err = "i/o timeout", .Name = "slow.example", .IsTimeout = true,
                                                   .Cause = core::errDeadlineExceeded()}));
  return d;
}

// A 5-byte picture, and the same bytes in the upstream's base64 forms.
const std::string kPicture("\x89PNG\x0d", 5);
// Five bytes are 40 bits, which take seven base64 characters and one "=" to fill the second group
// of four. Payloads relies on that padding and splits the text at the group boundary. The line
// must stay below kPicture, since these constants are initialised from top to bottom.
const std::string kBase64 = core::base64Encode(kPicture);  // "iVBORw0=" (padded)

TEST(WebsiteScreenshotTool, Definition) {
  StrictMock<FakeWhoisClient> client;
  const WebsiteScreenshotTool tool(client, dns());
  const mcp::ToolDefinition& def = tool.definition();
  EXPECT_EQ(def.name, "website_screenshot");
  EXPECT_EQ(def.annotations.title, "Website Screenshot");
  EXPECT_EQ(def.annotations.readOnlyHint, true);
  EXPECT_EQ(def.annotations.destructiveHint, false);
  EXPECT_EQ(def.annotations.idempotentHint, true);
  EXPECT_EQ(def.annotations.openWorldHint, true);
  EXPECT_TRUE(def.description.starts_with(
      "Capture a screenshot of a web page for a URL and return it as a native image content block, plus a small JSON "
      "summary with its MIME type, decoded byte size and chosen type. "));
  EXPECT_FALSE(mcp::validateToolDefinition(def));
  EXPECT_EQ(def.inputSchema.at("required"), json::parse(R"(["url"])"));
  const json::object& props = def.inputSchema.at("properties").as_object();
  const std::pair<std::string_view, std::string_view> want[] = {
      {"url", "string"}, {"type", "string"}, {"width", "number"}, {"height", "number"}, {"full_page", "boolean"}};
  // The loop below moves one iterator through props by the length of want, so unequal sizes must
  // stop the test first. Boost.JSON keeps insertion order, so the order of the properties is
  // checked too.
  ASSERT_EQ(props.size(), std::size(want));
  auto it = props.begin();
  for (const auto& [name, type] : want) {
    EXPECT_EQ(it->key(), name);
    EXPECT_EQ(it->value().at("type").as_string(), type);
    ++it;
  }
  EXPECT_EQ(props.at("type").at("enum"), json::parse(R"(["png","jpg","pdf"])"));
  EXPECT_EQ(props.at("type").at("default"), "png");
  EXPECT_EQ(props.at("type").at("description"),
            "Output format of the screenshot: \"png\" (default) or \"jpg\" for raster images, or \"pdf\" for a PDF "
            "rendering.");
  EXPECT_EQ(props.at("width").at("description"),
            "Viewport width in pixels. Optional; the API uses a default when omitted.");
  EXPECT_EQ(props.at("full_page").at("description"),
            "If true, capture the full scrollable page rather than just the viewport.");
  EXPECT_TRUE(props.at("url").at("description").as_string().starts_with(
      "The fully-qualified URL of the page to capture ("));
}

TEST(WebsiteScreenshotTool, ArgumentErrors) {
  const std::string kInvalid =
      "failed to parse tool input: invalid input provided to the tool: check the parameter types and structure, "
      "then try again your query with the correct parameters";
  // The type is lower-cased before it is checked, so "GIF" is reported as "gif". Leaving it out is
  // allowed, but an empty string is an error and does not select the default. Width and height
  // take whole numbers: 600.5 is refused although the schema says number.
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({})", R"(validation failed: "url" is required and cannot be empty)"},
      {R"({"url":"","type":"png"})", R"(validation failed: "url" is required and cannot be empty)"},
      {R"({"url":"https://site.example/","type":"GIF"})",
       "validation failed: type must be one of: [png jpg pdf], got: gif"},
      {R"({"url":"https://site.example/","type":""})", R"(validation failed: "type" is required and cannot be empty)"},
      {R"({"url":"https://site.example/","type":1})", kInvalid},
      {R"({"url":"https://site.example/","width":"800"})", kInvalid},
      {R"({"url":"https://site.example/","height":600.5})", kInvalid},
      {R"({"url":"https://site.example/","full_page":"yes"})", kInvalid},
      {R"({"url":["https://site.example/"]})", kInvalid},
  };
  for (const auto& [arguments, wantText] : cases) {
    SCOPED_TRACE(arguments);
    StrictMock<FakeWhoisClient> client;
    // Held in a variable so that asked() can be read after the call: arguments must be rejected
    // before a host name is looked up.
    auto resolver = dns();
    WebsiteScreenshotTool tool(client, resolver);
    auto r = tool.Handle(core::Context::background(), screenshotCall(arguments));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), wantText);
    EXPECT_EQ(response::CauseOf(r.error()), "bad_arguments");
    EXPECT_THAT(resolver->asked(), ::testing::IsEmpty());
  }
}

// A refused URL is an error result, and the upstream is never asked (the
// client is a StrictMock without expectations).
TEST(WebsiteScreenshotTool, RefusedURLs) {
  // Three refusals blame the arguments, but a lookup that timed out is labelled "timeout", so a
  // caller can tell a bad URL from a passing failure. A host that cannot be resolved is refused
  // rather than passed on. The literal ::1 is reported without its brackets and port.
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {R"({"url":"http://[::1]:8080/"})", "refusing to capture screenshot: url host ::1 is a loopback address",
       "bad_arguments"},
      {R"({"url":"http://intranet.example/"})",
       R"(refusing to capture screenshot: host "intranet.example" resolves to 10.0.0.5, which is a private address)",
       "bad_arguments"},
      {R"({"url":"file:///etc/passwd","type":"pdf"})",
       R"(refusing to capture screenshot: unsupported url scheme "file": only http and https are allowed)",
       "bad_arguments"},
      {R"({"url":"http://slow.example/"})",
       R"(refusing to capture screenshot: could not resolve host "slow.example": lookup slow.example: i/o timeout)",
       "timeout"},
  };
  for (const auto& [arguments, wantText, wantCause] : cases) {
    SCOPED_TRACE(arguments);
    StrictMock<FakeWhoisClient> client;
    WebsiteScreenshotTool tool(client, dns());
    auto r = tool.Handle(core::Context::background(), screenshotCall(arguments));
    // Unlike invalid arguments, a refusal is a normal reply, so the Result is ok and the error
    // shows in isError and in the errorCause entry of meta.
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(r->isError);
    ASSERT_EQ(r->content.size(), 1u);
    EXPECT_EQ(r->content[0].text, wantText);
    EXPECT_EQ(r->meta.at("errorCause").as_string(), wantCause);
  }
}

// Puts the request into one line of text for comparison. An optional that was not set prints "-",
// which keeps it apart from 0 and false, and the brackets make blanks around the URL visible.
std::string fields(const upstream::GetWebsiteScreenshotParams& p) {
  const auto i = [](const upstream::OptInt& v) { return v ? std::to_string(*v) : std::string("-"); };
  return "url=[" + p.URL + "] type=" + p.Type + " imageOutputFormat=" + p.ImageOutputFormat + " width=" +
         i(p.Width) + " height=" + i(p.Height) + " mode=" + p.Mode +
         " fullPage=" + (p.FullPage ? (*p.FullPage ? "true" : "false") : "-");
}

TEST(WebsiteScreenshotTool, UpstreamRequest) {
  // A null width counts as absent, while a height of 0 and a full_page of false are sent on as
  // given. "PDF" is lower-cased, but the URL keeps its leading and trailing blanks. A call without
  // a type asks for png.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"url":"https://site.example/login"})",
       "url=[https://site.example/login] type=png imageOutputFormat=base64 width=- height=- mode= fullPage=-"},
      {R"({"url":"  https://site.example/a?b=c#d ","type":"PDF","width":1024,"height":0,"full_page":false})",
       "url=[  https://site.example/a?b=c#d ] type=pdf imageOutputFormat=base64 width=1024 height=0 mode= "
       "fullPage=false"},
      {R"({"url":"http://8.8.8.8/","type":"jpg","full_page":true,"width":null})",
       "url=[http://8.8.8.8/] type=jpg imageOutputFormat=base64 width=- height=- mode= fullPage=true"},
  };
  for (const auto& [arguments, want] : cases) {
    SCOPED_TRACE(arguments);
    StrictMock<FakeWhoisClient> client;
    upstream::GetWebsiteScreenshotParams got;
    // The context carries no token, so the key argument is empty. SaveArg<2> counts from zero and
    // copies the third argument into got. The valid base64 answer lets the tool finish without an
    // error.
    EXPECT_CALL(client, GetWebsiteScreenshot(_, "", _))
        .WillOnce(DoAll(SaveArg<2>(&got), Return(core::Result<std::string>(kBase64))));
    WebsiteScreenshotTool tool(client, dns());
    auto r = tool.Handle(core::Context::background(), screenshotCall(arguments));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_FALSE(r->isError) << r->content[0].text;
    EXPECT_EQ(fields(got), want);
  }
}

TEST(WebsiteScreenshotTool, CallersKeyAndUpstreamFailures) {
  // The cause follows the kind of error: a 409 is put down to the parameters, and a network error
  // with Timeout set gets the same label as the lookup that timed out in RefusedURLs.
  const std::pair<core::Error, std::string_view> cases[] = {
      {core::Error::Of(upstream::UnauthorizedError{"Access restricted"}), "upstream_refused"},
      {core::Error::Of(upstream::UpstreamStatusError{409, "Requested URL is unreachable"}), "upstream_invalid_params"},
      {core::Error::Of(upstream::NetworkError{.Message = "timeout", .Timeout = true}), "timeout"},
  };
  for (const auto& [err, wantCause] : cases) {
    SCOPED_TRACE(err.text());
    StrictMock<FakeWhoisClient> client;
    // The key stored in the context by WithToken must arrive as the second argument; with another
    // value the call would match no expectation and fail.
    EXPECT_CALL(client, GetWebsiteScreenshot(_, "caller-key", _)).WillOnce(Return(core::Result<std::string>(err)));
    WebsiteScreenshotTool tool(client, dns());
    const core::Context ctx = callctx::WithToken(core::Context::background(), "caller-key");
    auto r = tool.Handle(ctx, screenshotCall(R"({"url":"https://site.example/"})"));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(r->isError);
    ASSERT_EQ(r->content.size(), 1u);
    EXPECT_EQ(r->content[0].text, "failed to capture website screenshot: " + err.text());
    EXPECT_EQ(r->meta.at("errorCause").as_string(), wantCause);
  }
}

// The upstream's payload: its base64 text becomes the image, after a
// data-URI prefix, surrounding blanks and line breaks are dropped; the
// summary gives the decoded size.
TEST(WebsiteScreenshotTool, Payloads) {
  struct Case {
    std::string_view name, type;
    std::string body;
    std::string wantData, wantMime;
    long long wantSize;  // -1: the error result kNotBase64; -2: kEmpty
  };
  const std::string kNotBase64 =
      "failed to decode screenshot data: failed to base64-decode screenshot payload: illegal base64 data";
  const std::string kEmpty = "failed to decode screenshot data: the screenshot payload is empty";
  const std::string unpadded = kBase64.substr(0, kBase64.find('='));
  // The MIME type follows the requested type, since a plain base64 body names none: the unpadded
  // case asks for pdf and gets application/pdf. A prefix is removed only in lower case and with
  // ";base64,"; otherwise its colon stays in the text, is no base64 character and fails the
  // decoding. In the case with LF line ends, "iV\nBO\n\rRw0=" becomes "iVBORw0=", the same as
  // kBase64.
  const Case cases[] = {
      {"plain base64", "png", kBase64, kBase64, "image/png", 5},
      {"data URI", "png", "data:image/png;base64," + kBase64, kBase64, "image/png", 5},
      {"blanks around a data URI", "jpg", " \r\n\tdata:image/jpeg;base64," + kBase64 + "\n", kBase64, "image/jpeg", 5},
      {"unpadded", "pdf", unpadded, unpadded, "application/pdf", 5},
      // Line breaks inside are skipped, as standard decoders skip them, and
      // the image carries the text without them; other blanks are not.
      {"lines ended by CR LF", "png", kBase64.substr(0, 4) + "\r\n" + kBase64.substr(4) + "\r\n", kBase64,
       "image/png", 5},
      {"a data URI in lines ended by LF", "png", "data:image/png;base64,iV\nBO\n\rRw0=", kBase64, "image/png", 5},
      {"a blank inside", "png", kBase64.substr(0, 4) + " " + kBase64.substr(4), "", "", -1},
      {"a tab inside", "png", kBase64.substr(0, 4) + "\t" + kBase64.substr(4), "", "", -1},
      {"empty", "png", "", "", "", -2},
      {"blanks only", "png", " \n ", "", "", -2},
      {"a data URI without data", "png", "data:image/png;base64,", "", "", -2},
      {"not base64", "png", "this is not base64 data @@@", "", "", -1},
      {"data URI without ;base64,", "png", "data:image/png," + kBase64, "", "", -1},
      {"prefix in capitals is kept", "png", "DATA:image/png;base64," + kBase64, "", "", -1},
      {"raw bytes", "png", kPicture, "", "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StrictMock<FakeWhoisClient> client;
    EXPECT_CALL(client, GetWebsiteScreenshot(_, _, _)).WillOnce(Return(core::Result<std::string>(c.body)));
    WebsiteScreenshotTool tool(client, dns());
    const std::string arguments = R"({"url":"https://site.example/","type":")" + std::string(c.type) + R"("})";
    auto r = tool.Handle(core::Context::background(), screenshotCall(arguments));
    ASSERT_TRUE(r.ok()) << r.error().text();
    // Negative sizes are markers for the two error texts. Such a result has a single text block,
    // so the image checks below are skipped.
    if (c.wantSize < 0) {
      EXPECT_TRUE(r->isError);
      ASSERT_EQ(r->content.size(), 1u);
      EXPECT_EQ(r->content[0].text, c.wantSize == -1 ? kNotBase64 : kEmpty);
      EXPECT_EQ(r->meta.at("errorCause").as_string(), "bad_response");
      continue;
    }
    EXPECT_FALSE(r->isError);
    ASSERT_EQ(r->content.size(), 2u);
    EXPECT_EQ(r->content[0].type, mcp::Content::Type::Image);
    // The image block carries the base64 text itself, so for the unpadded body the padding is not
    // restored. The summary counts decoded bytes: 5, not the 8 characters of kBase64.
    EXPECT_EQ(r->content[0].data, c.wantData);
    EXPECT_EQ(r->content[0].mimeType, c.wantMime);
    EXPECT_EQ(r->content[1].type, mcp::Content::Type::Text);
    EXPECT_EQ(r->content[1].text, R"({"velloranapi_response":{"mimeType":")" + c.wantMime +
                                      R"(","sizeBytes":)" + std::to_string(c.wantSize) + R"(,"type":")" +
                                      std::string(c.type) + R"("}})");
  }
}

}  // namespace
}  // namespace velloran::tools
