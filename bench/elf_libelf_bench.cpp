// The same symbols and names read with libelf (gelf_getsym and elf_strptr), with the
// same tests on type, binding, visibility and name as the collector's reader:
//   tuskel-bench-elf-libelf [benchmark flags] IMAGE
#include <benchmark/benchmark.h>
#include <gelf.h>
#include <libelf.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/elf_image.h"

namespace {

std::vector<char> image;

// Counts the kernels of the first symbol table only, as the loop ends after it. An image that
// libelf can't open gives 0, which the benchmark reports as an error. The bytes must stay in place
// until elf_end.
uint64_t ReadKernels(char* bytes, size_t size) {
  Elf* elf = elf_memory(bytes, size);
  if (elf == nullptr) return 0;
  uint64_t kernels = 0;
  Elf_Scn* scn = nullptr;
  while ((scn = elf_nextscn(elf, scn)) != nullptr) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr || shdr.sh_type != SHT_SYMTAB) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (data == nullptr || shdr.sh_entsize == 0) break;
    const size_t count = shdr.sh_size / shdr.sh_entsize;
    for (size_t i = 0; i < count; ++i) {
      GElf_Sym sym;
      if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) continue;
      if (GELF_ST_TYPE(sym.st_info) != STT_FUNC || GELF_ST_BIND(sym.st_info) != STB_GLOBAL ||
          GELF_ST_VISIBILITY(sym.st_other) == STV_HIDDEN || sym.st_name == 0) {
        continue;
      }
      // The symbol table's sh_link is the section index of the string table its names lie in.
      const char* name = elf_strptr(elf, shdr.sh_link, sym.st_name);
      // At most 255 bytes are looked at: a name of 254 characters counts, a longer one is skipped.
      if (name == nullptr || strnlen(name, 255) >= 255) continue;
      // Keeps the compiler from treating the name as unused.
      benchmark::DoNotOptimize(name[0]);
      ++kernels;
    }
    break;
  }
  elf_end(elf);
  return kernels;
}

void BM_Libelf(benchmark::State& state) {
  uint64_t kernels = 0;
  for (auto _ : state) {
    kernels = ReadKernels(image.data(), image.size());
    if (kernels == 0) {
      state.SkipWithError("libelf found no kernels");
      break;
    }
  }
  state.counters["kernels"] = static_cast<double>(kernels);
}
BENCHMARK(BM_Libelf)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has taken its own flags out of argv, so just the program name and IMAGE may remain.
  if (argc != 2) {
    fprintf(stderr, "usage: tuskel-bench-elf-libelf [benchmark flags] IMAGE\n");
    return 2;
  }
  // libelf wants its version agreed first; without this call elf_memory would fail.
  if (elf_version(EV_CURRENT) == EV_NONE) return 1;
  image = tuskel::bench::LoadImage(argv[1]);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
