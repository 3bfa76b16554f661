#include "elf/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace tuskel {
namespace elf {
namespace {

// The size of a transparent huge page on the platforms the collector runs on.
constexpr uintptr_t kHugePageSize = uintptr_t{2} << 20;

}  // namespace

void AdviseHugePages(void* start, size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
  if (start == nullptr || bytes < kHugePageAdviceMinBytes) return;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(start);
  const uintptr_t first = (begin + kHugePageSize - 1) & ~(kHugePageSize - 1);
  const uintptr_t last = (begin + bytes) & ~(kHugePageSize - 1);
  if (last <= first) return;
  // Advice only: whatever the answer, the memory is usable as it is.
  (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)start;
  (void)bytes;
#endif
}

}  // namespace elf
}  // namespace tuskel
