// ProcessObject over an image with many function symbols (made by tuskel-bench-elfgen),
// and the floor under it:
//   tuskel-bench-elf [benchmark flags] IMAGE
// BM_RequiredMemory does only the memory work that the reader's results require: the
// zero-filled converted symbol array, the zero-filled kernel array and the zeroed copies
// of the two string tables, with the same huge-page advice, and nothing else.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/elf_image.h"
#include "elf/elf.h"
#include "elf/huge_pages.h"

namespace {

constexpr uint32_t kShtSymtab = 2;

std::vector<char> image;

// What one reading of the image has to fill, in bytes.
struct RequiredSizes {
  size_t symbols = 0;
  size_t kernels = 0;
  size_t symbol_names = 0;
  size_t section_names = 0;
};
RequiredSizes required;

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

char* ZeroedArray(size_t bytes) {
  char* p = new char[bytes];
  tuskel::elf::AdviseHugePages(p, bytes);
  std::memset(p, 0, bytes);
  return p;
}

void BM_RequiredMemory(benchmark::State& state) {
  const char* symbol_names = image.data();  // any bytes of the right length
  for (auto _ : state) {
    char* section_names = ZeroedArray(required.section_names + 1);
    std::memcpy(section_names, image.data(), required.section_names);
    char* symbols = ZeroedArray(required.symbols);
    char* names = ZeroedArray(required.symbol_names + 1);
    std::memcpy(names, symbol_names, required.symbol_names);
    char* kernels = ZeroedArray(required.kernels);
    benchmark::DoNotOptimize(kernels[required.kernels - 1]);
    delete[] kernels;
    delete[] names;
    delete[] symbols;
    delete[] section_names;
  }
}
BENCHMARK(BM_RequiredMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

// The sizes from one reading: its symbol table, both string tables and its functions.
bool MeasureRequired() {
  tuskel::elf::rtElfData data{};
  data.image_size = image.size();
  tuskel::elf::rtElfKernel* found = tuskel::elf::ProcessObject(image.data(), &data);
  bool ok = found != nullptr;
  for (uint32_t i = 0; ok && i < data.e_shnum; ++i) {
    const tuskel::elf::Elf_Internal_Shdr& s = data.section_headers[i];
    if (s.sh_type != kShtSymtab || s.sh_entsize == 0) continue;
    required.symbols = sizeof(tuskel::elf::Elf_Sym_Entry) * (s.sh_size / s.sh_entsize);
    required.symbol_names = data.section_headers[s.sh_link].sh_size;
    break;
  }
  if (ok && data.e_shstrndx < data.e_shnum) {
    required.section_names = data.section_headers[data.e_shstrndx].sh_size;
  }
  required.kernels = sizeof(tuskel::elf::rtElfKernel) * data.func_symbol_num;
  delete[] found;
  delete[] data.section_headers;
  return ok && required.symbols != 0 && required.symbol_names <= image.size() &&
         required.section_names <= image.size();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc != 2) {
    fprintf(stderr, "usage: tuskel-bench-elf [benchmark flags] IMAGE\n");
    return 2;
  }
  image = tuskel::bench::LoadImage(argv[1]);
  if (!MeasureRequired()) {
    fprintf(stderr, "tuskel-bench-elf: ProcessObject finds no kernels in %s\n", argv[1]);
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
