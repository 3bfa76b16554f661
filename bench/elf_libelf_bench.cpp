// The same symbols and names read with libelf (gelf_getsym and elf_strptr), with the
// same tests on type, binding, visibility and name as the collector's reader:
//   tuskel-bench-elf-libelf [benchmark flags] IMAGE
// BM_Libelf reads the names in place; BM_LibelfSameOutput makes with libelf what
// ProcessObject answers: the section headers converted into an array, and the zero-filled
// kernel array (one record per function symbol, with the same huge-page advice) holding
// the kernels' names, values and sizes. Before timing, its output is checked against
// ProcessObject's, record by record.
#include <benchmark/benchmark.h>
#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/elf_image.h"
#include "elf/elf.h"
#include "elf/huge_pages.h"

namespace {

// Filled once in main, before the check and the benchmarks read it. elf_memory works on these
// bytes where they lie, so the vector must not be resized while a descriptor on it is open.
std::vector<char> image;

// Answers how many symbols pass the tests; 0 stands both for an image that libelf cannot open and
// for one where nothing passes. Only the first symbol table is walked: the outer loop ends after
// it, whatever it held.
uint64_t ReadKernels(char* bytes, size_t size) {
  Elf* elf = elf_memory(bytes, size);
  if (elf == nullptr) return 0;
  uint64_t kernels = 0;
  Elf_Scn* scn = nullptr;
  while ((scn = elf_nextscn(elf, scn)) != nullptr) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr || shdr.sh_type != SHT_SYMTAB) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    // The entry size is the divisor of the next step, so a table that gives 0 ends the search
    // here.
    if (data == nullptr || shdr.sh_entsize == 0) break;
    const size_t count = shdr.sh_size / shdr.sh_entsize;
    for (size_t i = 0; i < count; ++i) {
      GElf_Sym sym;
      if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) continue;
      if (GELF_ST_TYPE(sym.st_info) != STT_FUNC || GELF_ST_BIND(sym.st_info) != STB_GLOBAL ||
          GELF_ST_VISIBILITY(sym.st_other) == STV_HIDDEN || sym.st_name == 0) {
        continue;
      }
      const char* name = elf_strptr(elf, shdr.sh_link, sym.st_name);
      // The scan stops at 255 bytes, so a name of 254 characters counts and one of 255 or more is
      // passed over.
      if (name == nullptr || strnlen(name, 255) >= 255) continue;
      // Makes the compiler keep the load of the first character, so each counted name is really
      // touched.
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

namespace elf = tuskel::elf;

// What ProcessObject answers about an image's kernels.
struct Output {
  // Owns copies only, so it stays valid after the libelf descriptor is closed.
  std::unique_ptr<elf::Elf_Internal_Shdr[]> sections;
  size_t section_count = 0;
  std::unique_ptr<elf::rtElfKernel[]> kernels;
  // Records allocated, one per function symbol of whatever binding. kernel_count is how many of
  // them, from the front, were filled; with 5 functions of which 2 are local, the counts are 5 and
  // 3 and the last two records stay zero.
  uint32_t function_count = 0;
  uint32_t kernel_count = 0;
};

// The reader's rules: 255 bytes scanned at most, 253 characters kept.
constexpr size_t kNameScanLimit = 255;
// One byte more than the characters kept. A name of 254 characters passes the scan limit but is
// cut to 253 when copied.
constexpr size_t kNameCopySize = 254;

// Works in three passes: convert the section headers and find the symbol table, count the function
// symbols to size the array, then fill it. `ok` carries a failure past the remaining passes, so
// that elf_end is reached on every path once the image is open.
bool ReadSameOutput(char* bytes, size_t size, Output* out) {
  Elf* e = elf_memory(bytes, size);
  if (e == nullptr) return false;
  size_t count = 0;
  bool ok = elf_getshdrnum(e, &count) == 0 && count > 0;
  if (ok) {
    out->sections.reset(new elf::Elf_Internal_Shdr[count]);
    out->section_count = count;
  }
  Elf_Data* symbols = nullptr;
  GElf_Shdr symtab{};
  for (size_t i = 0; ok && i < count; ++i) {
    GElf_Shdr shdr;
    Elf_Scn* scn = elf_getscn(e, i);
    if (scn == nullptr || gelf_getshdr(scn, &shdr) == nullptr) {
      ok = false;
      break;
    }
    out->sections[i] = {shdr.sh_name,      static_cast<uint32_t>(shdr.sh_type),
                        shdr.sh_flags,     shdr.sh_addr,
                        shdr.sh_offset,    shdr.sh_size,
                        shdr.sh_link,      shdr.sh_info,
                        shdr.sh_addralign, shdr.sh_entsize};
    // Keeps the first symbol table whose data libelf can deliver, with its header, which later
    // gives the entry count and the string table. The loop still runs on, because every section
    // header has to be converted.
    if (symbols == nullptr && shdr.sh_type == SHT_SYMTAB && shdr.sh_entsize != 0) {
      symbols = elf_getdata(scn, nullptr);
      symtab = shdr;
    }
  }
  ok = ok && symbols != nullptr;
  const size_t symbol_count = ok ? symtab.sh_size / symtab.sh_entsize : 0;
  uint64_t functions = 0;
  // Counts by type alone, without the tests on binding, visibility and name. The filling pass
  // applies this same test and more, so `filled` cannot pass the end of the array.
  for (size_t i = 0; i < symbol_count; ++i) {
    GElf_Sym sym;
    if (gelf_getsym(symbols, static_cast<int>(i), &sym) != nullptr &&
        GELF_ST_TYPE(sym.st_info) == STT_FUNC) {
      ++functions;
    }
  }
  ok = ok && functions > 0;
  if (ok) {
    out->kernels.reset(new elf::rtElfKernel[functions]);
    const size_t bytes_of_kernels = sizeof(elf::rtElfKernel) * functions;
    // The advice precedes the memset because the memset is the first write to the records: it has
    // to be in place before their pages are touched.
    elf::AdviseHugePages(out->kernels.get(), bytes_of_kernels);
    std::memset(out->kernels.get(), 0, bytes_of_kernels);
    out->function_count = static_cast<uint32_t>(functions);
  }
  uint32_t filled = 0;
  for (size_t i = 0; ok && i < symbol_count; ++i) {
    GElf_Sym sym;
    if (gelf_getsym(symbols, static_cast<int>(i), &sym) == nullptr) continue;
    if (GELF_ST_TYPE(sym.st_info) != STT_FUNC || GELF_ST_BIND(sym.st_info) != STB_GLOBAL ||
        GELF_ST_VISIBILITY(sym.st_other) == STV_HIDDEN || sym.st_name == 0) {
      continue;
    }
    // sh_link of a symbol table is the index of the section that holds its names.
    const char* name = elf_strptr(e, symtab.sh_link, sym.st_name);
    if (name == nullptr) continue;
    const size_t length = strnlen(name, kNameScanLimit);
    if (length >= kNameScanLimit) continue;
    elf::rtElfKernel& kernel = out->kernels[filled++];
    // No terminator is written: the record was cleared beforehand, so the byte behind the copied
    // characters is already zero.
    std::memcpy(kernel.name, name, std::min(length, kNameCopySize - 1));
    kernel.value = static_cast<uint32_t>(sym.st_value);
    kernel.size = static_cast<uint32_t>(sym.st_size);
  }
  out->kernel_count = filled;
  elf_end(e);
  return ok;
}

void BM_LibelfSameOutput(benchmark::State& state) {
  for (auto _ : state) {
    // Made anew in each iteration, so allocating, clearing and releasing both arrays are part of
    // the time measured.
    Output out;
    if (!ReadSameOutput(image.data(), image.size(), &out)) {
      state.SkipWithError("libelf found no kernels");
      break;
    }
    benchmark::DoNotOptimize(out.kernels[out.kernel_count - 1].name[0]);
  }
}
BENCHMARK(BM_LibelfSameOutput)->Unit(benchmark::kMillisecond)->UseRealTime();

// The output of BM_LibelfSameOutput equals ProcessObject's, record by record.
bool SameAsProcessObject() {
  Output out;
  if (!ReadSameOutput(image.data(), image.size(), &out)) return false;
  elf::rtElfData data{};
  data.image_size = image.size();
  // Both arrays pass to owners here, ahead of the comparisons, so the early returns release them
  // too.
  std::unique_ptr<elf::rtElfKernel[]> kernels(elf::ProcessObject(image.data(), &data));
  std::unique_ptr<elf::Elf_Internal_Shdr[]> sections(data.section_headers);
  // The counts are compared first because they bound the loop and the memcmp below; with equal
  // counts neither reads past the shorter array.
  if (kernels == nullptr || data.e_shnum != out.section_count ||
      data.func_symbol_num != out.function_count || data.kernel_num != out.kernel_count) {
    return false;
  }
  for (size_t i = 0; i < out.section_count; ++i) {
    const elf::Elf_Internal_Shdr& a = sections[i];
    const elf::Elf_Internal_Shdr& b = out.sections[i];
    if (a.sh_name != b.sh_name || a.sh_type != b.sh_type || a.sh_flags != b.sh_flags ||
        a.sh_addr != b.sh_addr || a.sh_offset != b.sh_offset || a.sh_size != b.sh_size ||
        a.sh_link != b.sh_link || a.sh_info != b.sh_info || a.sh_addralign != b.sh_addralign ||
        a.sh_entsize != b.sh_entsize) {
      return false;
    }
  }
  // Covers the unfilled records at the end and the bytes behind each name as well, which match
  // only if both sides left them zero.
  return std::memcmp(kernels.get(), out.kernels.get(),
                     sizeof(elf::rtElfKernel) * out.function_count) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the benchmark flags it knows from argv, so just the program name and
  // the image path may remain.
  if (argc != 2) {
    fprintf(stderr, "usage: tuskel-bench-elf-libelf [benchmark flags] IMAGE\n");
    return 2;
  }
  // libelf requires this call before any other; without it elf_memory would fail.
  if (elf_version(EV_CURRENT) == EV_NONE) return 1;
  image = tuskel::bench::LoadImage(argv[1]);
  if (!SameAsProcessObject()) {
    fprintf(stderr, "tuskel-bench-elf-libelf: libelf's output differs from ProcessObject's\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
