// A log statement below the level against an empty loop: the statement should cost no
// more than the load and comparison of the level.
#include <benchmark/benchmark.h>

#include "collector/log.h"

namespace {

void BM_EmptyLoop(benchmark::State& state) {
  int value = 7;
  for (auto _ : state) {
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_EmptyLoop);

void BM_SuppressedDebugLine(benchmark::State& state) {
  tuskel::log::SetLevel(0);
  int value = 7;
  for (auto _ : state) {
    benchmark::DoNotOptimize(value);
    LOG_DEBUG("Launch %d of kernel %s\n", value, "bench_kernel");
  }
}
BENCHMARK(BM_SuppressedDebugLine);

}  // namespace

BENCHMARK_MAIN();
