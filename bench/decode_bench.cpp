// bench_decode: what the server's exact-number decoder (core::decodeJson,
// which keeps the text of every number a double cannot hold) costs over a
// bare Boost.JSON parse of the same 32 MiB answer: rows of numbers, one row
// in 16 with an integer beyond 64 bits (bench/bodies.hpp), so the number
// path is what both parses spend their time on.
//
// The two parses take turns on the same bytes in one process, so whatever
// else runs on the machine falls on both alike; each is timed in this
// thread's CPU time, the value's destruction left out. Prints the medians,
// their ratio, and one "ROW|..." line for scripts/bench's summary.
//
//   build/bench/bench_decode [rounds] [MiB]
#include <algorithm>
#include <boost/json/parse.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "bodies.hpp"
#include "measure.hpp"
#include "core/json_decode.hpp"

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::size_t mib = argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : 32;
  const std::string body = velloran::bench::numberRowsAnswer(mib << 20);

  std::vector<double> bare, exact;
  for (int i = 0; i < rounds + 1; ++i) {  // the first round warms the allocator and is dropped
    double t0 = threadCpuNanos();
    boost::json::value v = boost::json::parse(body);
    const double bareNs = threadCpuNanos() - t0;
    if (!v.is_object()) return 1;
    v = nullptr;

    t0 = threadCpuNanos();
    auto d = velloran::core::decodeJson(body);
    const double exactNs = threadCpuNanos() - t0;
    if (!d || !d->is_object()) {
      std::fprintf(stderr, "bench_decode: the decoder refused the body\n");
      return 1;
    }
    if (i == 0) continue;
    bare.push_back(bareNs);
    exact.push_back(exactNs);
  }

  const double bareMs = median(bare) / 1e6, exactMs = median(exact) / 1e6;
  const double ratio = std::round(exactMs / bareMs * 100) / 100;  // judged as printed
  std::printf("rows of numbers, %.1f MiB, medians of %d rounds taking turns\n",
              static_cast<double>(body.size()) / (1 << 20), rounds);
  std::printf("  %-40s %9.1f ms CPU\n", "Boost.JSON parse", bareMs);
  std::printf("  %-40s %9.1f ms CPU   %5.2fx the parse   (goal <= 1.2x)\n", "core::decodeJson (exact numbers)",
              exactMs, ratio);
  std::printf("ROW|6|exact-number decoding of %zu MiB / Boost.JSON parse|%.2fx|<= 1.2x|%s\n", mib, ratio,
              ratio <= 1.2 ? "meets" : "misses");
  return 0;
}
