// Microbenchmarks of the upstream client's request building and answer
// decoding. The decode benchmarks sit next to Boost.JSON parsing the same
// bytes, so the overhead of the client's path reads as a ratio in one run.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <string>

#include "bodies.hpp"
#include "upstream/client.hpp"
#include "upstream/encoding.hpp"

namespace {

using namespace velloran;

using bench::historyAnswer;
using bench::numbersAnswer;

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
