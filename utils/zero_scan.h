// Whether a range of memory holds nothing but zero bytes: the scan that decides which
// blocks of a result buffer go into its file and which stay holes.
#pragma once

#include <cstddef>

namespace tuskel {
namespace utils {

// True when every one of the `size` bytes at `bytes` is zero (also for size 0). Any
// start and any size: the bytes before the start and past the end are never read.
// An OR-reduction over 16-byte vectors where the target has them (SSE2, always there on
// x86-64), which stops at the first 4 KiB that holds a non-zero byte.
bool AllZero(const void* bytes, size_t size);

// The same answer from 8-byte words, for targets without vectors; AllZero uses it there.
bool AllZeroByWords(const void* bytes, size_t size);

}  // namespace utils
}  // namespace tuskel
