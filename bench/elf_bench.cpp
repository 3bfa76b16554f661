// ProcessObject over an image with many function symbols (made by tuskel-bench-elfgen):
//   tuskel-bench-elf [benchmark flags] IMAGE
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "bench/elf_image.h"
#include "elf/elf.h"

namespace {

std::vector<char> image;

void BM_ProcessObject(benchmark::State& state) {
  uint64_t kernels = 0;
  for (auto _ : state) {
    tuskel::elf::rtElfData data{};
    data.image_size = image.size();
    tuskel::elf::rtElfKernel* found = tuskel::elf::ProcessObject(image.data(), &data);
    if (found == nullptr) {
      state.SkipWithError("ProcessObject returned null");
      delete[] data.section_headers;
      break;
    }
    kernels = data.kernel_num;
    benchmark::DoNotOptimize(found[data.kernel_num - 1].name[0]);
    delete[] found;
    delete[] data.section_headers;
  }
  state.counters["kernels"] = static_cast<double>(kernels);
}
BENCHMARK(BM_ProcessObject)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc != 2) {
    fprintf(stderr, "usage: tuskel-bench-elf [benchmark flags] IMAGE\n");
    return 2;
  }
  image = tuskel::bench::LoadImage(argv[1]);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
