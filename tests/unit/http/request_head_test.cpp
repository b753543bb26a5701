// What the server refuses in a request's head, and the path it routes by.
#include <gtest/gtest.h>

#include "http/request_head.hpp"

namespace velloran::http {
namespace {

// Builds POST requests in memory and checks two steps taken on a request head: framingFault, which
// names the reason a head is refused or returns an empty text, and adoptTarget, which returns the
// decoded path and rewrites the request's target and Host. head() fills in the version, target and
// fields for both.
Request head(unsigned version, std::initializer_list<std::pair<const char*, const char*>> fields,
             std::string target = "/mcp") {
  Request req;
  req.version(version);
  req.method(verb::post);
  req.target(target);
  // insert() keeps a field that is already there, so the cases with two Host or two
  // Transfer-Encoding fields reach the check with both; set() would leave one.
  for (const auto& [name, value] : fields) req.insert(name, value);
  return req;
}

TEST(FramingFault, RefusesWhatCouldSmuggleARequest) {
  struct Case {
    const char* name;
    Request req;
    std::string_view want;  // "" : readable
  };
  // The coding must be exactly one "chunked", whatever its case and surrounding blanks. A list
  // that merely contains it, such as "chunked, identity", is refused like an unknown coding.
  const Case cases[] = {
      {"chunked", head(11, {{"Host", "h"}, {"Transfer-Encoding", "chunked"}}), ""},
      {"chunked in capitals with blanks", head(11, {{"Host", "h"}, {"Transfer-Encoding", " Chunked "}}), ""},
      {"content length", head(11, {{"Host", "h"}, {"Content-Length", "5"}}), ""},
      {"HTTP/1.0 without Host", head(10, {}), ""},
      {"a coding that is not chunked", head(11, {{"Host", "h"}, {"Transfer-Encoding", "xchunked"}}),
       "Transfer-Encoding other than chunked"},
      {"chunked, then another coding", head(11, {{"Host", "h"}, {"Transfer-Encoding", "chunked, identity"}}),
       "Transfer-Encoding other than chunked"},
      {"gzip beside a length",
       head(11, {{"Host", "h"}, {"Transfer-Encoding", "gzip"}, {"Content-Length", "5"}}),
       "Transfer-Encoding other than chunked"},
      {"two codings fields",
       head(11, {{"Host", "h"}, {"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}),
       "Transfer-Encoding other than chunked"},
      {"chunked from an HTTP/1.0 client", head(10, {{"Transfer-Encoding", "chunked"}}),
       "Transfer-Encoding in an HTTP/1.0 request"},
      {"HTTP/1.1 without Host", head(11, {}), "HTTP/1.1 request without Host"},
      {"two Hosts", head(11, {{"Host", "a"}, {"Host", "b"}}), "more than one Host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(framingFault(c.req), c.want);
  }
}

TEST(AdoptTarget, RoutesByTheDecodedPathOfEitherForm) {
  struct Case {
    const char* target;
    const char* wantPath;
    const char* wantTarget;  // after adoption
    const char* wantHost;
  };
  // The path is decoded and loses its query, while the target keeps its escapes: "/%6dcp?x=%41"
  // routes as "/mcp" but stays as sent. A broken escape such as "%zz" is left as it is in both.
  const Case cases[] = {
      {"/mcp", "/mcp", "/mcp", "localhost:3000"},
      {"/%6dcp?x=%41", "/mcp", "/%6dcp?x=%41", "localhost:3000"},
      {"/a%2Fb", "/a/b", "/a%2Fb", "localhost:3000"},
      {"/bad%zz", "/bad%zz", "/bad%zz", "localhost:3000"},
      {"http://127.0.0.1:8080/mcp", "/mcp", "/mcp", "127.0.0.1:8080"},
      {"HTTPS://Example.COM/oauth/token?a=1", "/oauth/token", "/oauth/token?a=1", "example.com"},
      {"http://[::1]:9/%6dcp", "/mcp", "/%6dcp", "[::1]:9"},
      {"http://example.com", "/", "/", "example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Each request starts with the same Host, so wantHost shows whether an absolute target
    // replaced it.
    Request req = head(11, {{"Host", "localhost:3000"}}, c.target);
    // This call changes req, so the target and Host below are read after it.
    auto path = adoptTarget(req);
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(*path, c.wantPath);
    EXPECT_EQ(std::string_view(req.target().data(), req.target().size()), c.wantTarget);
    EXPECT_EQ(std::string_view(req[field::host].data(), req[field::host].size()), c.wantHost);
  }
}

TEST(AdoptTarget, RefusesOtherForms) {
  // In order: the asterisk form, host and port alone, another scheme, an empty host, user
  // information, no leading slash, and a blank in the host.
  for (const char* target : {"*", "example.com:443", "ftp://example.com/mcp", "http:///mcp", "http://user@example.com/",
                             "mcp", "http://exa mple.com/"}) {
    SCOPED_TRACE(target);
    Request req = head(11, {{"Host", "h"}}, target);
    EXPECT_FALSE(adoptTarget(req));
  }
}

}  // namespace
}  // namespace velloran::http
