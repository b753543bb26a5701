// The small measuring helpers the C++ benchmarks share.
#pragma once

#include <algorithm>
#include <ctime>
#include <vector>

// threadCpuNanos(): this thread's CPU time so far.
inline double threadCpuNanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// median(): the middle of `v` (the upper one of an even count).
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
