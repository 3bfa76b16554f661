// The reader's large arrays, which it asks huge pages for: they still come back zeroed
// and released with delete[], and the advice stays inside the array it was given.
// Array allocations of this executable hand out memory full of stale bytes, as a reused
// heap would, so a fill that was skipped shows.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "elf/elf.h"
#include "elf/huge_pages.h"
#include "tests/support/elf_builder.h"

namespace {

constexpr unsigned char kStale = 0xA5;
constexpr size_t kStaleFrom = size_t{1} << 20;

void* StaleArray(size_t size) noexcept {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr && size >= kStaleFrom) std::memset(p, kStale, size);
  return p;
}

}  // namespace

void* operator new[](size_t size) {
  void* p = StaleArray(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return StaleArray(size); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace tuskel {
namespace test {
namespace {

bool AllZero(const void* p, size_t n) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// Both arrays above the advice size: 1,100,000 symbols (the converted table) of which
// 130,000 are functions (the kernel array); one function in a thousand is a kernel.
TEST(ReaderLargeArrays, ComeBackZeroed) {
  constexpr uint32_t kSymbols = 1100000;
  constexpr uint32_t kFunctions = 130000;
  ASSERT_GE(sizeof(elf::Elf_Sym_Entry) * kSymbols, elf::kHugePageAdviceMinBytes);
  ASSERT_GE(sizeof(elf::rtElfKernel) * kFunctions, elf::kHugePageAdviceMinBytes);
  std::vector<Symbol> symbols(kSymbols);
  std::vector<std::string> expected;
  for (uint32_t i = 0; i < kSymbols; ++i) {
    Symbol& s = symbols[i];
    s.name = "s" + std::to_string(i);
    if (i >= kFunctions) {
      s.type = kSttObject;
    } else if (i % 1000 == 0) {
      expected.push_back(s.name);
    } else {
      s.bind = kStbLocal;
    }
  }
  ElfImage builder;
  const uint32_t symtab_index = builder.AddSymbols(symbols);
  const std::vector<uint8_t> image = builder.Build();

  Reading reading(image);
  ASSERT_NE(reading.kernels, nullptr);
  EXPECT_EQ(reading.names, expected);
  ASSERT_EQ(reading.data.func_symbol_num, kFunctions);
  for (uint32_t i = 0; i < reading.data.kernel_num; ++i) {
    const elf::rtElfKernel& k = reading.kernels[i];
    const size_t used = std::strlen(k.name) + 1;
    ASSERT_TRUE(AllZero(k.name + used, sizeof(k.name) - used)) << "kernel " << i;
  }
  const elf::rtElfKernel* unused = reading.kernels + reading.data.kernel_num;
  EXPECT_TRUE(AllZero(unused, sizeof(elf::rtElfKernel) * (kFunctions - reading.data.kernel_num)));

  // The converted table on its own: every record's padding is zero too.
  unsigned long count = 0;
  elf::Elf_Sym_Entry* table =
      elf::Get64bitElfSymbols(&reading.data, &reading.data.section_headers[symtab_index], &count);
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(count, kSymbols + 1ul);
  const size_t pad_from = offsetof(elf::Elf_Sym_Entry, st_target_internal);
  const size_t pad_to = offsetof(elf::Elf_Sym_Entry, st_shndx);
  bool zero = true;
  for (unsigned long i = 0; i < count && zero; ++i) {
    zero = AllZero(reinterpret_cast<const char*>(&table[i]) + pad_from, pad_to - pad_from);
  }
  EXPECT_TRUE(zero);
  delete[] table;
}

struct Mapping {
  uintptr_t begin, end;
  bool huge_advised;
};

// The process's mappings with their "hg" (huge pages advised) flag.
std::vector<Mapping> Mappings() {
  std::vector<Mapping> mappings;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  while (std::getline(smaps, line)) {
    unsigned long begin = 0, end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &begin, &end) == 2) {
      mappings.push_back({begin, end, false});
    } else if (line.rfind("VmFlags:", 0) == 0 && !mappings.empty()) {
      mappings.back().huge_advised = (line + " ").find(" hg ") != std::string::npos;
    }
  }
  return mappings;
}

TEST(HugePageAdvice, StaysInsideTheArray) {
  if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage")) {
    GTEST_SKIP() << "no transparent huge pages";
  }
  constexpr size_t kHuge = size_t{2} << 20;
  const size_t bytes = elf::kHugePageAdviceMinBytes + 3 * kHuge + 12345;
  std::vector<char> block(bytes + 2 * kHuge);
  // An array that starts and ends off the huge-page grid.
  char* array = block.data() + (kHuge - reinterpret_cast<uintptr_t>(block.data()) % kHuge) + 4097;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(array);
  const uintptr_t end = begin + bytes;
  auto advised_inside = [&] {
    size_t inside = 0;
    for (const Mapping& m : Mappings()) {
      if (!m.huge_advised || m.end <= begin - kHuge || m.begin >= end + kHuge) continue;
      EXPECT_GE(m.begin, begin);
      EXPECT_LE(m.end, end);
      if (m.begin >= begin && m.end <= end) inside += m.end - m.begin;
    }
    return inside;
  };
  ASSERT_EQ(advised_inside(), 0u);

  elf::AdviseHugePages(array, elf::kHugePageAdviceMinBytes - 1);
  EXPECT_EQ(advised_inside(), 0u) << "an array below the advice size";

  elf::AdviseHugePages(array, bytes);
  // Every whole huge page of the array, and nothing around it.
  const uintptr_t first = (begin + kHuge - 1) / kHuge * kHuge;
  const uintptr_t last = end / kHuge * kHuge;
  EXPECT_EQ(advised_inside(), last - first);
}

}  // namespace
}  // namespace test
}  // namespace tuskel
