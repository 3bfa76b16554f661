// Large arrays that are filled right after they are allocated fault in hundreds of
// thousands of small pages; asking for huge pages beforehand makes that a few hundred.
#pragma once

#include <cstddef>

namespace tuskel {
namespace elf {

// Below this size an array is not worth a system call.
constexpr size_t kHugePageAdviceMinBytes = size_t{8} << 20;

// Asks the kernel to back the huge-page-aligned interior of [start, start + bytes) with
// huge pages, for arrays of at least kHugePageAdviceMinBytes. The memory stays the
// allocator's: nothing about how it is released changes. A refusal changes nothing
// either; the pages are then ordinary ones.
void AdviseHugePages(void* start, size_t bytes) noexcept;

}  // namespace elf
}  // namespace tuskel
