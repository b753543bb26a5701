// Microbenchmarks of the upstream client's request building and answer
// decoding. The decode benchmarks sit next to Boost.JSON parsing the same
// bytes, so the overhead of the client's path reads as a ratio in one run.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <string>

#include "upstream/client.hpp"
#include "upstream/encoding.hpp"

namespace {

using namespace velloran;

// A whois-history-like answer of about `bytes` bytes.
std::string historyAnswer(std::size_t bytes) {
  std::string out = R"({"recordsCount":0,"records":[)";
  for (int i = 0; out.size() < bytes; ++i) {
    if (i > 0) out += ',';
    out += R"({"domainName":"example-)" + std::to_string(i) +
           R"(.com","createdDateISO8601":"2020-01-01T00:00:00Z","updatedDateISO8601":"2024-05-06T07:08:09Z",)"
           R"("registrarName":"Example Registrar, LLC","nameServers":["ns1.example.net","ns2.example.net"],)"
           R"("registrantContact":{"name":"Jane Roe","organization":"Example Org","country":"US","rawText":"Registrant Name: Jane Roe\nRegistrant Organization: Example Org"},)"
           R"("status":["clientTransferProhibited"],"auditUpdatedDate":1714979289,"cleanText":"Domain Name: EXAMPLE.COM"})";
  }
  out += "]}";
  return out;
}

// A geolocation-like answer of about `bytes` bytes, mostly numbers.
std::string numbersAnswer(std::size_t bytes) {
  std::string out = R"({"result":[)";
  for (int i = 0; out.size() < bytes; ++i) {
    if (i > 0) out += ',';
    out += R"({"ip":)" + std::to_string(3232235520u + i) + R"(,"lat":)" + std::to_string(37.7749 + i * 1e-4) +
           R"(,"lng":-122.4194,"asn":)" + std::to_string(13335 + i % 100) +
           R"(,"score":0.125,"seen":1714979289123,"weights":[1.5,2.25,1e-3,-4e2]})";
  }
  out += "]}";
  return out;
}

void BM_PrepareGet(benchmark::State& state) {
  const upstream::RequestSettings settings{"https://www.velloranapi.com", "velloranapi.com",
                                           upstream::userAgentFor("1.16.1", "binary")};
  const upstream::RequestParams params{{{"domainName", "example.com"}, {"type", "A,MX,TXT"}}, {}};
  for (auto _ : state) {
    auto req = upstream::prepareRequest(settings, "dns_lookup", "k-0123456789abcdef", params);
    benchmark::DoNotOptimize(req);
  }
}
BENCHMARK(BM_PrepareGet);

void BM_PreparePost(benchmark::State& state) {
  const upstream::RequestSettings settings{"https://www.velloranapi.com", "velloranapi.com",
                                           upstream::userAgentFor("1.16.1", "binary")};
  upstream::RequestParams params;
  params.body["basicSearchTerms"] = {{"include", boost::json::array{"acme", "acme-corp"}},
                                     {"exclude", boost::json::array{"test"}}};
  params.body["mode"] = "purchase";
  params.body["createdDateFrom"] = "2024-01-01";
  for (auto _ : state) {
    auto req = upstream::prepareRequest(settings, "reverse_whois", "k-0123456789abcdef", params);
    benchmark::DoNotOptimize(req);
  }
}
BENCHMARK(BM_PreparePost);

using AnswerMaker = std::string (*)(std::size_t);

// The client's decoding and Boost.JSON alone over the same answer, side by
// side. The number-heavy answer shows the cost of checking every double the
// decoder reads for a value a double cannot hold.
void BM_DecodeSuccessBody(benchmark::State& state, AnswerMaker answer) {
  const std::string body = answer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto obj = upstream::decodeSuccessBody(body, upstream::kMaxSuccessBody, false, {});
    benchmark::DoNotOptimize(obj);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_BoostJsonParse(benchmark::State& state, AnswerMaker answer) {
  const std::string body = answer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto v = boost::json::parse(body);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

BENCHMARK_CAPTURE(BM_DecodeSuccessBody, history, historyAnswer)
    ->Arg(1 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BoostJsonParse, history, historyAnswer)
    ->Arg(1 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecodeSuccessBody, numbers, numbersAnswer)->Arg(8 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BoostJsonParse, numbers, numbersAnswer)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
