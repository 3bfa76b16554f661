// The least work of writing one result file as the collector's files must be: complete or
// absent under its name, and sparse. For the floor programs of the benchmarks.
#pragma once

#include <cstddef>

namespace tuskel {
namespace bench {

// Writes `size` bytes as the file `name` in the directory open as `directory`: an unnamed
// file, the runs of blocks (at the file system's block size) in which the collector's
// zero scan finds a non-zero byte, the length, then the link under the name, which must
// be free. False, with errno set, on any failure.
bool WriteSparseResult(int directory, const char* name, const void* bytes, size_t size);

}  // namespace bench
}  // namespace tuskel
