// The screenshot address guard: which URLs may be handed to the upstream
// screenshot service, and the exact refusal for each that may not.
#include "tools/lookup/ssrf.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <thread>

#include "support/fake_ip_resolver.hpp"
#include "upstream/errors.hpp"

namespace velloran::tools {
namespace {

using velloran::testing::FakeIPResolver;

// The fake DNS every guard row runs against.
FakeIPResolver fakeDNS() {
  // A name with neither an answer nor a failure registered here comes back as "no such host"; the
  // missing.example and 1.2.3.4.5 rows of the guard table rely on that.
  FakeIPResolver dns;
  dns.answer("public.example", {"93.184.216.34", "2606:2800:220:1:248:1893:25c8:1946"});
  dns.answer("intranet.example", {"10.0.0.5"});
  // The last 32 bits of an address under the NAT64 prefix 64:ff9b::/96 are an IPv4 address: 7f00:1
  // is the bytes 7f 00 00 01, that is 127.0.0.1.
  dns.answer("nat64.example", {"64:ff9b::7f00:1"});
  dns.answer("mapped.example", {"::ffff:172.20.1.2"});
  // Two public addresses come first, so a guard that judged only the first answer would let this
  // host through.
  dns.answer("mixed.example", {"8.8.8.8", "2001:4860:4860::8888", "192.168.0.10"});
  dns.answer("cgnat.example", {"100.100.1.1"});
  dns.answer("127.0.0.1.nip.io", {"127.0.0.1"});
  dns.answer("10.0.0.5.sslip.io", {"10.0.0.5"});
  // A lookup can succeed and still hold no addresses. The guard has to refuse that case
  // explicitly, since a plain search for a blocked address would find none and accept the host.
  dns.answer("empty.example", {});
  // Both loopback families are listed; the expected refusal names the first one, 127.0.0.1.
  dns.answer("localhost", {"127.0.0.1", "::1"});
  // The Punycode spelling of bücher.example. Only this form is registered, so the row with the
  // umlaut passes only if the name is converted before it is resolved.
  dns.answer("xn--bcher-kva.example", {"93.184.216.34"});
  // Carries the timeout flag as well as the deadline error as its cause; the matching guard row
  // expects the refusal cause "timeout".
  dns.fail("slow.example", core::Error::Of(DNSError{.Err = "i/o timeout", .Name = "slow.example", .IsTimeout = true,
                                                    .Cause = core::errDeadlineExceeded()}));
  // With no timeout flag and no wrapped cause, the failure is classed as "transport". An unknown
  // name differs: it counts as "bad_arguments", because the caller can correct it.
  dns.fail("flaky.example",
           core::Error::Of(DNSError{.Err = "Temporary failure in name resolution", .Name = "flaky.example"}));
  // The wrapped cancel error sets this apart from flaky.example, so the refusal cause is
  // "canceled" and not "transport".
  dns.fail("gone.example", core::Error::Of(DNSError{.Err = "operation was canceled", .Name = "gone.example",
                                                    .Cause = core::errCanceled()}));
  return dns;
}

// One row of the guard table. The defaults describe the commonest refusal, so a row of just a URL
// and a text means: judged without DNS and refused as bad_arguments. The views point at string
// literals, which live as long as the program.
struct GuardCase {
  std::string_view url;
  std::string_view want{};   // the refusal; empty: accepted
  // Not looked at for accepted rows, which have no refusal to classify.
  std::string_view cause{};  // the refusal's cause; empty: bad_arguments
  // Written as network and host, such as "ip public.example", the way the fake records a lookup.
  std::string_view asked{};  // the lookup made; empty: none
};

constexpr GuardCase kGuardCases[] = {
    // Literal hosts, one or more per class, in the order the classes are tested.
    {"http://0.0.0.0/", "url host 0.0.0.0 is a unspecified address"},
    {"http://[::]/", "url host :: is a unspecified address"},
    {"http://0.1.2.3:8080/", "url host 0.1.2.3 is a this-network address"},
    {"http://127.0.0.1/", "url host 127.0.0.1 is a loopback address"},
    {"https://127.255.255.254:8443/admin?x=1", "url host 127.255.255.254 is a loopback address"},
    {"http://[::1]:8080/", "url host ::1 is a loopback address"},
    {"http://[0:0:0:0:0:0:0:1]/", "url host ::1 is a loopback address"},
    {"http://169.254.169.254/latest/meta-data/", "url host 169.254.169.254 is a link-local address"},
    {"http://[fe80::1]/", "url host fe80::1 is a link-local address"},
    {"http://[fe80::a:b%25eth0]:8080/", "url host fe80::a:b%eth0 is a link-local address"},
    {"http://[febf:ffff::1]/", "url host febf:ffff::1 is a link-local address"},
    {"http://224.0.0.251/", "url host 224.0.0.251 is a multicast address"},
    {"http://239.255.255.250:1900/", "url host 239.255.255.250 is a multicast address"},
    {"http://[ff02::1]/", "url host ff02::1 is a multicast address"},
    {"http://10.0.0.5/", "url host 10.0.0.5 is a private address"},
    {"http://172.16.0.1/", "url host 172.16.0.1 is a private address"},
    {"http://172.31.255.255/", "url host 172.31.255.255 is a private address"},
    {"http://192.168.1.1/", "url host 192.168.1.1 is a private address"},
    {"http://[fc00::1]/", "url host fc00::1 is a private address"},
    {"http://[FD12:3456::1]/", "url host fd12:3456::1 is a private address"},
    {"http://100.64.0.1/", "url host 100.64.0.1 is a carrier-grade NAT address"},
    {"http://100.127.255.255/", "url host 100.127.255.255 is a carrier-grade NAT address"},
    {"http://[64:ff9b:1::a00:1]/", "url host 64:ff9b:1::a00:1 is a local-use NAT64 address"},
    {"http://[64:ff9b::7f00:1]/", "url host 64:ff9b::7f00:1 is a NAT64-embedded loopback address"},
    {"http://[64:ff9b::10.0.0.5]/", "url host 64:ff9b::a00:5 is a NAT64-embedded private address"},
    {"http://[64:ff9b::a9fe:a9fe]/", "url host 64:ff9b::a9fe:a9fe is a NAT64-embedded link-local address"},
    {"http://[64:ff9b::]/", "url host 64:ff9b:: is a NAT64-embedded unspecified address"},
    // IPv4-mapped IPv6 is judged, and shown, as IPv4.
    {"http://[::ffff:127.0.0.1]/", "url host 127.0.0.1 is a loopback address"},
    {"http://[::ffff:a00:1]:80/", "url host 10.0.0.1 is a private address"},
    {"http://[::ffff:8.8.8.8]/", ""},
    // Every other literal is allowed, the edges of the blocks included.
    {"http://8.8.8.8/", ""},
    {"https://[2001:4860:4860::8888]:443/dns-query", ""},
    {"http://172.15.255.255/", ""},
    {"http://172.32.0.0/", ""},
    {"http://100.63.255.255/", ""},
    {"http://100.128.0.0/", ""},
    {"http://169.255.0.1/", ""},
    {"http://240.0.0.1/", ""},
    {"http://192.0.2.1/", ""},
    {"http://[2001:db8::1]/", ""},
    {"http://[64:ff9b::808:808]/", ""},
    {"http://[64:ff9b:2::1]/", ""},
    {"http://[fec0::1]/", ""},
    // Numeric forms the system's resolver reads as IPv4: refused without a lookup.
    {"http://2130706433/", R"(url host "2130706433" is a non-canonical numeric address form)"},
    {"http://0x7f.1/", R"(url host "0x7f.1" is a non-canonical numeric address form)"},
    {"http://0X7F000001/", R"(url host "0x7f000001" is a non-canonical numeric address form)"},
    {"http://017700000001/", R"(url host "017700000001" is a non-canonical numeric address form)"},
    {"http://127.1/", R"(url host "127.1" is a non-canonical numeric address form)"},
    {"http://0177.0.0.1/", R"(url host "0177.0.0.1" is a non-canonical numeric address form)"},
    {"http://127.000.000.001/", R"(url host "127.000.000.001" is a non-canonical numeric address form)"},
    {"http://127.0.0.1./", R"(url host "127.0.0.1." is a non-canonical numeric address form)"},
    {"http://8.8.8.8.:80/", R"(url host "8.8.8.8." is a non-canonical numeric address form)"},
    {"http://0x/", R"(url host "0x" is a non-canonical numeric address form)"},
    // Names are resolved; the first blocked address refuses.
    {"https://public.example/login", "", "", "ip public.example"},
    {"http://intranet.example/", R"(host "intranet.example" resolves to 10.0.0.5, which is a private address)", "",
     "ip intranet.example"},
    {"http://INTRANET.Example:8080/", R"(host "intranet.example" resolves to 10.0.0.5, which is a private address)",
     "", "ip intranet.example"},
    {"http://nat64.example/",
     R"(host "nat64.example" resolves to 64:ff9b::7f00:1, which is a NAT64-embedded loopback address)", "",
     "ip nat64.example"},
    {"http://mapped.example/", R"(host "mapped.example" resolves to 172.20.1.2, which is a private address)", "",
     "ip mapped.example"},
    {"http://mixed.example/", R"(host "mixed.example" resolves to 192.168.0.10, which is a private address)", "",
     "ip mixed.example"},
    {"http://cgnat.example/", R"(host "cgnat.example" resolves to 100.100.1.1, which is a carrier-grade NAT address)",
     "", "ip cgnat.example"},
    {"http://empty.example/", R"(host "empty.example" resolved to no addresses)", "", "ip empty.example"},
    {"http://missing.example/",
     R"(could not resolve host "missing.example": lookup missing.example: no such host)", "",
     "ip missing.example"},
    {"http://slow.example/", R"(could not resolve host "slow.example": lookup slow.example: i/o timeout)", "timeout",
     "ip slow.example"},
    {"http://flaky.example/",
     R"(could not resolve host "flaky.example": lookup flaky.example: Temporary failure in name resolution)",
     "transport", "ip flaky.example"},
    {"http://gone.example/", R"(could not resolve host "gone.example": lookup gone.example: operation was canceled)",
     "canceled", "ip gone.example"},
    // A dotted address followed by more name is a name, not that address.
    {"http://127.0.0.1.nip.io:8089/",
     R"(host "127.0.0.1.nip.io" resolves to 127.0.0.1, which is a loopback address)", "", "ip 127.0.0.1.nip.io"},
    {"https://10.0.0.5.sslip.io:8443/", R"(host "10.0.0.5.sslip.io" resolves to 10.0.0.5, which is a private address)",
     "", "ip 10.0.0.5.sslip.io"},
    {"http://1.2.3.4.5/", R"(could not resolve host "1.2.3.4.5": lookup 1.2.3.4.5: no such host)", "",
     "ip 1.2.3.4.5"},
    // Non-ASCII names are judged as browsers read them (UTS #46): what maps
    // to an address is that address, and the mapped name is what is resolved.
    {"http://127.0.0.1%C2%AD/", "url host 127.0.0.1 is a loopback address"},
    {"http://%EF%BC%91%EF%BC%92%EF%BC%97.%EF%BC%90.%EF%BC%90.%EF%BC%91:8080/", "url host 127.0.0.1 is a loopback address"},
    {"http://127%E3%80%820%E3%80%820%E3%80%821/", "url host 127.0.0.1 is a loopback address"},
    {"http://169\xEF\xBD\xA1" "254\xEF\xBD\xA1" "169\xEF\xBD\xA1" "254/", "url host 169.254.169.254 is a link-local address"},
    {"http://10%EF%BC%8E0%EF%BC%8E0%EF%BC%8E5/", "url host 10.0.0.5 is a private address"},
    {"http://%EF%BC%90%EF%BD%98%EF%BC%97%EF%BD%86.1/", R"(url host "0x7f.1" is a non-canonical numeric address form)"},
    {"http://127.0.0.1%E3%80%82/", R"(url host "127.0.0.1." is a non-canonical numeric address form)"},
    {"http://loc%C2%ADalhost/", R"(host "localhost" resolves to 127.0.0.1, which is a loopback address)", "",
     "ip localhost"},
    {"http://LOC\xC2\xAD" "ALHOST:8080/", R"(host "localhost" resolves to 127.0.0.1, which is a loopback address)", "",
     "ip localhost"},
    {"http://intra%C2%ADnet.example/", R"(host "intranet.example" resolves to 10.0.0.5, which is a private address)",
     "", "ip intranet.example"},
    {"https://b%C3%BCcher.example/", "", "", "ip xn--bcher-kva.example"},
    // Userinfo is not the host.
    {"http://example.com@127.0.0.1/", "url host 127.0.0.1 is a loopback address"},
    {"http://user:pass@[::1]:80/", "url host ::1 is a loopback address"},
    {"http://127.0.0.1@public.example/", "", "", "ip public.example"},
    // Schemes and shapes.
    {"HTTPS://8.8.8.8/", ""},
    {"  http://10.1.1.1/  ", "url host 10.1.1.1 is a private address"},
    {"ftp://public.example/", R"(unsupported url scheme "ftp": only http and https are allowed)"},
    {"file:///etc/passwd", R"(unsupported url scheme "file": only http and https are allowed)"},
    {"Gopher://127.0.0.1:70/", R"(unsupported url scheme "Gopher": only http and https are allowed)"},
    {"javascript:alert(1)", R"(unsupported url scheme "javascript": only http and https are allowed)"},
    {"public.example/page", R"(unsupported url scheme "": only http and https are allowed)"},
    {"//public.example/page", R"(unsupported url scheme "": only http and https are allowed)"},
    {"http:///path", "url has no host"},
    {"http://:8080/", "url has no host"},
    {"http:/127.0.0.1/", "url has no host"},  // a browser would read the host 127.0.0.1
};

// Compares three results per row: the full refusal text, its cause and the lookups made. An
// accepted URL yields an error whose text is empty.
TEST(ScreenURLForSSRF, GuardTable) {
  for (const GuardCase& c : kGuardCases) {
    SCOPED_TRACE(c.url);
    // A new fake for each row, so that asked() holds only the lookups of this URL.
    FakeIPResolver dns = fakeDNS();
    // The background context never ends, so the timeout and cancel rows get their causes from the
    // errors the fake returns and not from the context.
    const core::Error err = screenURLForSSRF(core::Context::background(), c.url, dns);
    EXPECT_EQ(err.text(), c.want);
    if (!c.want.empty()) {
      EXPECT_EQ(ssrfRefusalCause(err), c.cause.empty() ? "bad_arguments" : c.cause);
    }
    // Address literals, numeric forms, wrong schemes and missing hosts are decided from the URL
    // alone; a recorded lookup would mean the host reached DNS before it was judged.
    if (c.asked.empty()) {
      EXPECT_THAT(dns.asked(), ::testing::IsEmpty());
    } else {
      // Exactly one lookup, for accepted names too. It asks for "ip", not one address family, so
      // IPv6 answers are judged along with IPv4 ones.
      EXPECT_THAT(dns.asked(), ::testing::ElementsAre(std::string(c.asked)));
    }
  }
}

// The other rows are malformed in plainer ways, such as a bracket that is never closed or port
// 99999, which is above the limit of 65535. Each must end as a refusal, since a URL read
// differently by the guard and by the screenshot service could pass here and load another host
// there.
TEST(ScreenURLForSSRF, UnparseableURLs) {
  // Also the forms other URL readers take for a host this parser would not
  // see: backslashes, a second "@", blanks inside the host.
  for (std::string_view url : {"http://[::1/", "http://public.example:99999/", "http://[v1.fe]/", "http://a b/",
                               "http://8.8.8.8\\@127.0.0.1/", "http://x@8.8.8.8@127.0.0.1/", "http://12\t7.0.0.1/",
                               "https:\\\\127.0.0.1/", "http://[::1]@8.8.8.8/"}) {
    SCOPED_TRACE(url);
    FakeIPResolver dns = fakeDNS();
    const core::Error err = screenURLForSSRF(core::Context::background(), url, dns);
    // Only the prefix is fixed; what follows is the parser's own message and differs from one URL
    // to the next.
    EXPECT_THAT(err.text(), ::testing::StartsWith("url is not parseable: "));
    EXPECT_EQ(err.causes().size(), 1u) << "the parser's error stays wrapped";
    EXPECT_EQ(ssrfRefusalCause(err), "bad_arguments");
    // A URL that fails to parse has no host to resolve, so screening must stop before DNS.
    EXPECT_THAT(dns.asked(), ::testing::IsEmpty());
  }
}

// A name the mapping refuses is refused, and never looked up.
TEST(ScreenURLForSSRF, UnmappableNames) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://%C2%AD/", R"(url is not parseable: international host name "\u00ad" maps to an empty name)"},
      {"http://8.8.8.8%EF%BC%8F127.0.0.1/",
       R"(url is not parseable: international host name "8.8.8.8／127.0.0.1" maps to "8.8.8.8/127.0.0.1", which holds the character "/")"},
      {"http://%FF%FE/", R"(url is not parseable: invalid international host name "\xff\xfe": string encoding error)"},
      {"http://local%E2%80%8Dhost/",
       R"(url is not parseable: invalid international host name "local\u200dhost": string contains a forbidden context-j character)"},
  };
  for (const auto& [url, want] : cases) {
    SCOPED_TRACE(url);
    FakeIPResolver dns = fakeDNS();
    const core::Error err = screenURLForSSRF(core::Context::background(), url, dns);
    EXPECT_EQ(err.text(), want);
    EXPECT_EQ(ssrfRefusalCause(err), "bad_arguments");
    EXPECT_THAT(dns.asked(), ::testing::IsEmpty());
  }
}

TEST(IsNumericHostForm, Forms) {
  const std::pair<std::string_view, bool> cases[] = {
      {"2130706433", true}, {"0x7f.1", true},       {"017700000001", true}, {"127.1", true},
      {"127.0.0.1.", true}, {"0XFF.0.0.1", true},   {"1.2.3.4", true},      {"0x", true},
      {"", false},          {".", false},           {"1.2.3.4.5", false},   {"127.0.0.1..", false},
      {"1..2", false},      {"0xg.1", false},       {"127.0.0.1x", false},  {"example.com", false},
      {"::1", false},       {"12a.1", false},       {"-1", false},          {"1.2.3.4.", true},
  };
  for (const auto& [host, want] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(isNumericHostForm(host), want);
  }
}

// The real resolver: /etc/hosts names localhost, and a lookup never waits
// past its context.
TEST(SystemResolver, LocalhostIsRefused) {
  auto dns = systemResolver();
  const core::Error err = screenURLForSSRF(core::Context::background(), "http://localhost:8080/", *dns);
  // Either loopback address is accepted, because which one comes first depends on the machine.
  // MatchesRegex must match the entire text, not just a part of it.
  EXPECT_THAT(err.text(), ::testing::MatchesRegex(
                              R"(host "localhost" resolves to (127\.0\.0\.1|::1), which is a loopback address)"));
  EXPECT_EQ(ssrfRefusalCause(err), "bad_arguments");
}

// Covers a context cancelled beforehand, one whose deadline has passed, and one that never ends.
// The error texts and causes match those the fake DNS imitates, which keeps the guard table true
// to the real resolver.
TEST(SystemResolver, EndsWithItsContext) {
  auto dns = systemResolver();
  {
    auto [ctx, cancel] = core::Context::background().withCancel();
    // Cancelled before the lookup starts, so the result does not depend on how quickly localhost
    // resolves.
    cancel();
    auto r = dns->LookupNetIP(ctx, "ip", "localhost");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "lookup localhost: operation was canceled");
    // The cancel error must stay reachable through the DNS error, so that callers can test for it
    // without reading the text.
    EXPECT_TRUE(core::is(r.error(), core::errCanceled()));
    // Wraps the error once more, much as the guard does, to show that the cause is still found one
    // level further down.
    EXPECT_EQ(ssrfRefusalCause(core::Wrap("could not resolve host", r.error())), "canceled");
  }
  {
    // A timeout of zero has already run out when the lookup begins, so no waiting is needed to
    // reach the deadline.
    auto [ctx, cancel] = core::Context::background().withTimeout(std::chrono::nanoseconds(0));
    auto r = dns->LookupNetIP(ctx, "ip", "localhost");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "lookup localhost: i/o timeout");
    EXPECT_EQ(ssrfRefusalCause(core::Wrap("could not resolve host", r.error())), "timeout");
  }
  {
    auto r = dns->LookupNetIP(core::Context::background(), "ip4", "localhost");
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_THAT(*r, ::testing::Contains(boost::asio::ip::make_address("127.0.0.1")));
  }
}

// Lookups cancelled at every stage (queued, running, answered) each come
// back with an answer or "canceled", and what they used is freed once (the
// sanitizer builds see it).
TEST(SystemResolver, CancelledWhileInFlight) {
  // One resolver shared by all the threads, so overlapping lookups meet in the same object.
  auto dns = systemResolver();
  // Atomic because the eight caller threads update them at the same time.
  std::atomic<int> answered{0}, cancelled{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    // i is copied because the loop goes on changing it while the thread runs. The rest is captured
    // by reference, which holds because the callers are joined before those locals go away.
    callers.emplace_back([&, i] {
      for (int j = 0; j < 12; ++j) {
        auto [ctx, cancelCtx] = core::Context::background().withCancel();
        auto& cancel = cancelCtx;  // a lambda may not capture a structured binding under clang 14
        // Delays run through 0 to 6 steps of 50 microseconds, so the cancel lands between 0 and
        // 300 microseconds after the thread starts. For i = 3 and j = 5, 41 % 7 is 6, giving 300.
        // Twelve rounds per caller cover each of the seven delays at least once.
        std::thread canceller([&cancel, delay = (i * 12 + j) % 7] {
          std::this_thread::sleep_for(std::chrono::microseconds(delay * 50));
          cancel();
        });
        auto r = dns->LookupNetIP(ctx, "ip", "localhost");
        // Must come before the end of the round: the canceller holds a reference to this round's
        // cancel function, and destroying a thread that was not joined ends the program.
        canceller.join();
        // Which side wins the race is left open, so an answer and a cancellation both count as
        // correct.
        if (r.ok()) {
          ++answered;
        } else if (core::is(r.error(), core::errCanceled())) {
          ++cancelled;
        } else {
          // Records the failure without stopping the thread; the lookup is left out of both
          // counters, so the total below falls short as well.
          ADD_FAILURE() << r.error().text();
        }
      }
    });
  }
  // The counters are final only once each caller has finished.
  for (auto& t : callers) t.join();
  // 8 callers times 12 rounds: each lookup came back exactly once, with one of the two permitted
  // results.
  EXPECT_EQ(answered + cancelled, 96);
}

}  // namespace
}  // namespace velloran::tools
