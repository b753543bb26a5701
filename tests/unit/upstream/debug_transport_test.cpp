/*
 * Checks the HTTP trace that the client can write for its requests: first the helpers that mask
 * credentials, render a request and format a timing line, then whole calls against a TestServer.
 * TraceTest gives a test its own directory and trace file, builds a client that writes there and
 * reads the file back, failing if the key is found in it. Tracing can change what the caller gets,
 * because the body is read and capped for the log before it is handed on, so some tests check the
 * call's result and the trace together.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include "unit/upstream/client_fixture.hpp"
#include "upstream/debug_transport.hpp"
#include "upstream/errors.hpp"

namespace velloran::upstream {
namespace {

using testing::Reply;
using testing::TestServer;
using namespace std::chrono_literals;

TEST(RedactTraceDump, ThreeForms) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The secret given to the call appears in the last row alone, so the other rows show that the
  // three known forms are masked by their shape. A query value ends at & or a space, and the JSON
  // form has to step over the escaped quote in ab\"c, or the c would be left in the text.
  const Case cases[] = {
      {"bearer header", "POST /x HTTP/1.1\r\nAuthorization: Bearer abc.def\r\nHost: h\r\n",
       "POST /x HTTP/1.1\r\nAuthorization: Bearer <REDACTED>\r\nHost: h\r\n"},
      {"query parameter", "GET /api?apiKey=abc%2B1&b=2 HTTP/1.1\nGET /api?a=1&apiKey=xyz HTTP/1.1",
       "GET /api?apiKey=<REDACTED>&b=2 HTTP/1.1\nGET /api?a=1&apiKey=<REDACTED> HTTP/1.1"},
      {"json member", R"({"apiKey":"ab\"c","b":1})", R"({"apiKey": "<REDACTED>","b":1})"},
      {"the secret anywhere else", "echo s3cr3t-value here", "echo <REDACTED> here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redactTraceDump(c.in, "s3cr3t-value"), c.want);
  }
}

TEST(RequestDump, AsItGoesOut) {
  // The body is 7 characters and a newline, hence Content-Length 8. In the second call, the empty
  // host and the empty body leave out the Host and Content-Length lines.
  EXPECT_EQ(requestDump("POST", "/api/v2?x=1", "api.example.com:8443",
                        {"Authorization: Bearer t", "Content-Type: application/json"}, "{\"a\":1}\n"),
            "POST /api/v2?x=1 HTTP/1.1\r\nHost: api.example.com:8443\r\nAuthorization: Bearer t\r\n"
            "Content-Type: application/json\r\nAccept-Encoding: gzip\r\nContent-Length: 8\r\n\r\n{\"a\":1}\n");
  EXPECT_EQ(requestDump("GET", "/", "", {}, ""), "GET / HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n");
}

TEST(FormatTimingLine, MillisecondsAndDashes) {
  ExchangeTimings t;
  // Values below a second are cut to whole milliseconds, so 1500 us gives 1ms and 12345678 ns
  // gives 12ms, while 1500 ms is written as 1.5s. A phase that was not set shows a dash, but an
  // unset total shows 0s.
  t.dns = 1500us;
  t.conn = 2ms;
  t.ttfb = 1500ms;
  t.total = 12345678ns;
  EXPECT_EQ(formatTimingLine(t, "ok"), "Timing: dns=1ms conn=2ms tls=- ttfb=1.5s total=12ms status=ok");
  EXPECT_EQ(formatTimingLine({}, "error: x"), "Timing: dns=- conn=- tls=- ttfb=- total=0s status=error: x");
}

class TraceTest : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    // The process ID and the test name keep tests that run at the same time out of each other's
    // files.
    dir_ = std::filesystem::temp_directory_path() /
           ("velloran-trace-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "trace.log").string();
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    ClientFixture::TearDown();
  }

  std::shared_ptr<Client> tracedClient(const std::string& base, std::string setting = "",
                                       std::size_t debugCap = kMaxDebugBody) {
    ClientOptions o;
    // An empty setting stands for the test's own file; other values, such as - for standard error,
    // go through as they are.
    o.httpDebug = setting.empty() ? path_ : setting;
    o.debugCap = debugCap;
    return makeClient(base, {}, o);
  }

  std::string trace() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    EXPECT_EQ(text.find(K), std::string::npos) << "the API key reached the trace:\n" << text;
    return text;
  }

  // The exchange IDs the trace lines carry; every line must carry one.
  static std::set<std::string> ids(const std::string& text) {
    // Accepts a random (version 4) UUID: the third group starts with 4 and the fourth with 8, 9, a
    // or b.
    static const std::regex line(R"(^\[([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})\] .*)");
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(l, m, line)) << l;
      if (m.size() > 1) out.insert(m[1]);
    }
    return out;
  }

  static bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(TraceTest, RequestsAreDumpedWithCredentialsRedacted) {
  std::mutex mu;
  testing::RecordedRequest received;
  TestServer server([&](const testing::RecordedRequest& r) {
    std::lock_guard lock(mu);
    received = r;
    return Reply::json(R"({"ok":true})");
  });
  auto client = tracedClient(server.baseURL());
  struct Case {
    const char* name;
    const char* service;
    RequestParams params;
    std::vector<std::string> want;
  };
  // The whois body is {"outputFormat":"json"} and a newline, which makes the 24 bytes in
  // Content-Length.
  const Case cases[] = {
      {"key in the body", "reverse_whois", RequestParams{{}, {{"mode", "preview"}}},
       {"]  >>>  POST /api/v2 HTTP/1.1", R"(]  >>>  {"apiKey": "<REDACTED>","mode":"preview","outputFormat":"json"})"}},
      {"key in the query", "domain_info", RequestParams{{{"domainName", "x.com"}}, {}},
       {"]  >>>  GET /api/v1?apiKey=<REDACTED>&domainName=x.com&outputFormat=json HTTP/1.1"}},
      {"key in the header", "whois", {},
       {"]  >>>  Authorization: Bearer <REDACTED>", "]  >>>  Content-Type: application/json",
        "]  >>>  Content-Length: 24"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting each row without a file leaves a single exchange in the trace, which the check for
    // one ID relies on.
    std::filesystem::remove(path_);
    ASSERT_TRUE(client->sendRequest(bg, "", c.service, c.params).ok());
    const std::string text = trace();
    EXPECT_EQ(ids(text).size(), 1u) << text;
    for (const std::string& part : c.want) EXPECT_TRUE(has(text, part)) << part << "\n" << text;
    EXPECT_TRUE(has(text, "]  >>>  User-Agent: mcp-velloranapi/1.16.1 (actor=mcp; channel=test)")) << text;
    {
      // The request line and Host header are the ones the server received.
      std::lock_guard lock(mu);
      // The server saw the real key in the target, so it is masked in the same way before the two
      // lines are compared.
      const std::string line = redactTraceDump(received.method + " " + received.target + " HTTP/1.1", K);
      EXPECT_TRUE(has(text, "]  >>>  " + line + "\n")) << line << "\n" << text;
      EXPECT_TRUE(has(text, "]  >>>  Host: " + received.header("Host") + "\n")) << text;
    }
    // conn may be a time or a dash, since a later row can reuse the connection of an earlier one;
    // dns is a dash because the host is an IP address.
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\] Timing: dns=- conn=\S+ tls=- ttfb=\d+(\.\d+)?m?s total=\S+ status=ok\n)")))
        << text;
    EXPECT_TRUE(has(text, "] Response body size: 11 bytes (truncated=false)\n")) << text;
    EXPECT_TRUE(has(text, "]  <<<  HTTP/1.1 200 OK\n")) << text;
    EXPECT_TRUE(has(text, "]  <<<  {\"ok\":true}\n")) << text;
  }
  const std::string err = takeStderr(true);
  EXPECT_TRUE(has(err, "Logging HTTP request \"" + server.baseURL() + "/api/v1\" to location \"" + path_ + "\""))
      << err;
}

TEST_F(TraceTest, FailedConnectionsAreTraced) {
  std::string dead;
  {
    TestServer gone([](const auto&) { return Reply::json("{}"); });
    dead = gone.baseURL();
  }
  auto r = tracedClient(dead)->sendRequest(bg, "", "domain_info", {{{"domainName", "x.com"}}, {}});
  ASSERT_FALSE(r.ok());
  const std::string text = trace();
  EXPECT_EQ(ids(text).size(), 3u);  // one exchange per attempt
  // Each attempt shows the request it could not send, and no name lookup
  // for the IP-literal host.
  const auto count = [&](const std::string& pattern) {
    const std::regex re(pattern);
    return std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator());
  };
  EXPECT_EQ(count(R"(\]  >>>  GET /api/v1\?apiKey=<REDACTED>&domainName=x\.com&outputFormat=json HTTP/1\.1\n)"), 3)
      << text;
  EXPECT_EQ(count(R"(\]  >>>  Host: )" + dead.substr(std::string("http://").size()) + "\n"), 3) << text;
  EXPECT_EQ(count(R"(\] Timing: dns=- conn=- tls=- ttfb=- total=\S+ status=error: )"), 3) << text;
  EXPECT_EQ(count(R"(\] Error during outgoing request roundtrip: )"), 3) << text;
}

TEST_F(TraceTest, UnopenableFileMeansUntraced) {
  TestServer server([](const auto&) { return Reply::json("{}"); });
  const std::string missing = (dir_ / "no" / "such" / "dir" / "trace.log").string();
  auto r = tracedClient(server.baseURL(), missing)->sendRequest(bg, "", "domain_info", {});
  // A trace file that cannot be opened must not fail the call, and the trace lines are not sent to
  // stderr in its place.
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(std::filesystem::exists(missing));
  const std::string err = takeStderr(true);
  EXPECT_TRUE(has(err, "to location \"" + missing + "\"")) << err;
  EXPECT_FALSE(has(err, "Timing:")) << err;
}

TEST_F(TraceTest, BodiesOverTheDebugCapAreCutForEveryone) {
  const std::string body = R"({"pad":")" + std::string(2000, 'p') + R"("})";
  TestServer server([&](const auto&) { return Reply::json(body); });
  // The body is 2010 bytes and the cap 1000, so the caller gets JSON without an end and therefore
  // a JSONError.
  auto r = tracedClient(server.baseURL(), "", 1000)->sendRequest(bg, "", "domain_info", {});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(core::as<JSONError>(r.error()), nullptr) << r.error().text();
  const std::string text = trace();
  EXPECT_TRUE(has(text, "] WARNING: response body exceeded debug cap of 1000 bytes; truncated for log AND "
                        "for downstream callers — disable VELLORANAPI_HTTP_DEBUG to receive the full body\n"))
      << text;
  EXPECT_TRUE(has(text, "] Response body size: 1000 bytes (truncated=true)\n")) << text;
}

TEST_F(TraceTest, UnreadableBodyFailsTheExchange) {
  // The traced client reads the body inside the exchange, so a cut one counts as a failed attempt
  // and is tried three times. Without tracing, the same kind of cut gives a JSONError after one
  // request, as SuccessBodies shows.
  Reply cut = Reply::json(R"({"a":)");
  cut.fault = Reply::Fault::kCutBody;
  TestServer server([&](const auto&) { return cut; });
  auto r = tracedClient(server.baseURL())->sendRequest(bg, "", "domain_info", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(server.requestCount(), 3u);  // a cut stream is retried
  EXPECT_TRUE(core::is(r.error(), errUnexpectedEOF()));
  EXPECT_NE(r.error().text().find(": failed to read response body: "), std::string::npos) << r.error().text();
  const std::string text = trace();
  EXPECT_TRUE(has(text, "] Unable to read response body: ")) << text;
}

TEST_F(TraceTest, StandardErrorSinkAndNoTraceWhenUnset) {
  TestServer server([](const auto&) { return Reply::json("{}"); });
  ASSERT_TRUE(makeClient(server.baseURL())->sendRequest(bg, "", "whois", {}).ok());
  EXPECT_EQ(takeStderr(true), "");

  // The setting - sends the trace to standard error; stderr was emptied just before, so what is
  // read next belongs to this call.
  ASSERT_TRUE(tracedClient(server.baseURL(), "-")->sendRequest(bg, "", "whois", {}).ok());
  const std::string err = takeStderr(true);
  EXPECT_TRUE(has(err, "Logging HTTP request \"" + server.baseURL() + "/whoisserver/WhoisService\" to stderr"))
      << err;
  EXPECT_TRUE(has(err, "]  >>>  Authorization: Bearer <REDACTED>\n")) << err;
  EXPECT_TRUE(has(err, "] Timing: ")) << err;
}

}  // namespace
}  // namespace velloran::upstream
