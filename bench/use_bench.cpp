// What every entry point call pays to hold a use of the collector (so that the unload
// never deletes it under a running call), against the same protocol on one counter
// shared by all threads. Real time per call, with 1, 8 and 15 threads calling at once.
#include <benchmark/benchmark.h>

#include <atomic>

#include "collector/hw_collector.h"

namespace {

void BM_CollectorUse(benchmark::State& state) {
  for (auto _ : state) {
    const HwCollector::Use use;
    benchmark::DoNotOptimize(use.admitted());
  }
}
BENCHMARK(BM_CollectorUse)->UseRealTime()->Threads(1)->Threads(8)->Threads(15);

// The baseline: add, look at the closed flag, subtract, look again, on one shared line.
std::atomic<long> shared_uses{0};
std::atomic<bool> shared_closed{false};

void BM_SharedCounter(benchmark::State& state) {
  for (auto _ : state) {
    shared_uses.fetch_add(1);
    benchmark::DoNotOptimize(shared_closed.load());
    shared_uses.fetch_sub(1);
    benchmark::DoNotOptimize(shared_closed.load());
  }
}
BENCHMARK(BM_SharedCounter)->UseRealTime()->Threads(1)->Threads(8)->Threads(15);

}  // namespace

BENCHMARK_MAIN();
