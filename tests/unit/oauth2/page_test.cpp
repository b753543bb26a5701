/*
 * Checks how authorization pages turn outside values into markup, and how small helpers judge
 * redirects and addresses. One template is parsed, then rendered with named values; a value may
 * carry a trusted flag that lets a link keep a scheme the ordinary filter would replace. The
 * second test fixes which native redirects count as inert, then samples the sign-up link, client
 * families and address parsing.
 */
#include "oauth2/page.hpp"

#include <gtest/gtest.h>

#include "oauth2/server.hpp"

namespace velloran::oauth2 {
namespace {

TEST(Page, EachPlaceholderEscapesForItsPlace) {
  auto t = Template::parse(
      R"(<p>{{text:V}}</p><a title="{{attr:V}}" href="{{url:U}}">x</a><script>var s = "{{js:V}}";</script>)");
  ASSERT_TRUE(t) << t.error().text();
  const struct {
    const char* name;
    std::string value, url;
    bool trusted;
    std::string want;
  } cases[] = {
      {"hostile text", R"(</p><script>alert('x')</script>)", "https://ok.example/?a=1&b=2", false,
       R"(<p>&lt;/p&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;</p>)"
       R"(<a title="&lt;/p&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;" href="https://ok.example/?a=1&amp;b=2">x</a>)"
       R"(<script>var s = "\u003C\u002Fp\u003E\u003Cscript\u003Ealert\u0028\u0027x\u0027\u0029\u003C\u002Fscript\u003E";</script>)"},
      {"quotes break no attribute", R"(" onload="x)", "/relative path", false,
       R"(<p>&#34; onload=&#34;x</p><a title="&#34; onload=&#34;x" href="/relative%20path">x</a>)"
       R"(<script>var s = "\u0022 onload\u003D\u0022x";</script>)"},
      {"script address", "v", "javascript:alert(1)", false,
       R"(<p>v</p><a title="v" href="#ZgotmplZ">x</a><script>var s = "v";</script>)"},
      {"data address, upper case", "v", "DATA:text/html,x", false,
       R"(<p>v</p><a title="v" href="#ZgotmplZ">x</a><script>var s = "v";</script>)"},
      {"trusted native address", "v", "cursor://anysphere.cursor-retrieval/oauth?code=ac_1", true,
       R"(<p>v</p><a title="v" href="cursor://anysphere.cursor-retrieval/oauth?code=ac_1">x</a><script>var s = "v";</script>)"},
      {"line separators in a script", "a\xE2\x80\xA8" "b", "mailto:x@example.com", false,
       R"(<p>a)" "\xE2\x80\xA8" R"(b</p><a title="a)" "\xE2\x80\xA8" R"(b" href="mailto:x@example.com">x</a><script>var s = "a\u2028b";</script>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = t->render({{"V", {c.value}}, {"U", {c.url, c.trusted}}});
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, c.want);
  }
  EXPECT_FALSE(t->render({{"V", {"x"}}}));  // a value missing
  // Both fail at parse time, so an unclosed placeholder or an unknown kind such as html cannot
  // reach render().
  EXPECT_FALSE(Template::parse("{{text:V"));
  EXPECT_FALSE(Template::parse("{{html:V}}"));
}

TEST(Page, NativeRedirectsAreTrustedOnlyWhenInert) {
  const struct {
    const char* url;
    bool want;
  } cases[] = {
      {"cursor://anysphere.cursor-retrieval/oauth/callback?code=ac_x", true},
      {"vscode://publisher.ext/auth?code=1&state=2", true},
      {"https://claude.ai/api/mcp/auth_callback?code=1", false},  // passes the ordinary filter instead
      {"javascript:alert(1)", false},
      {"myapp://cb?x=1;url=javascript:alert(1)", false},
      {"myapp://cb?x='", false},
      {"myapp://cb#frag", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(isSafeNativeRedirect(c.url), c.want);
  }
  EXPECT_EQ(signupURL("claude_code"),
            "https://user.velloranapi.com/signup?utm_campaign=ai_assistant&utm_medium=mcp_connect&utm_source=claude_code");
  // A loopback redirect does not tell which client it is, so the id decides and gives codex. With
  // the same id, a known callback host goes first and gives claude.
  EXPECT_EQ(tokenFamily("http://127.0.0.1:9/cb", "mcp-client-codex-1"), "codex");
  EXPECT_EQ(tokenFamily("https://claude.ai/api/mcp/auth_callback", "mcp-client-codex-1"), "claude");
  EXPECT_EQ(stripPort("[::1]:8080"), "::1");
  EXPECT_EQ(stripPort("[::1]"), "::1");
  EXPECT_EQ(stripPort("198.51.100.2:443"), "198.51.100.2");
  // Text without a port or brackets comes back unchanged instead of empty.
  EXPECT_EQ(remoteIP("odd"), "odd");
}

}  // namespace
}  // namespace velloran::oauth2
