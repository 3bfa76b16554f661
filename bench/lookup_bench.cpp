// The per-call lookup that every entry point makes, dlsym(RTLD_NEXT, name), against a
// call through a pointer that was looked up once. The executable links the simulated
// runtime, so RTLD_NEXT finds rtKernelLaunch in it as it would behind the collector.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include "runtime/rt_api.h"

namespace {

void BM_DlsymNext(benchmark::State& state) {
  for (auto _ : state) {
    void* real = dlsym(RTLD_NEXT, "rtKernelLaunch");
    benchmark::DoNotOptimize(real);
  }
}
BENCHMARK(BM_DlsymNext)->Threads(1)->Threads(8)->Threads(15)->UseRealTime();

__attribute__((noinline)) int Callee(int value) {
  benchmark::DoNotOptimize(value);
  return value;
}

void BM_PointerCall(benchmark::State& state) {
  int (*volatile target)(int) = &Callee;
  int value = 1;
  for (auto _ : state) {
    value = target(value);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_PointerCall)->Threads(1)->Threads(8)->Threads(15)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
