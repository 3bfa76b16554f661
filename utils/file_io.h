// The one loop that reads a file descriptor: the collector reads device binaries back
// with it, the tools their inputs.
#pragma once

#include <cstdint>

namespace tuskel {
namespace utils {

struct ReadOutcome {
  uint64_t bytes = 0;  // bytes read into the buffer
  int error = 0;       // errno of the read that failed, or 0
};

// Reads into buffer until size bytes are there, the file ends or a read fails; a read
// that a signal interrupted is retried. Fewer than size bytes with no error means the
// file ended early.
ReadOutcome ReadUpTo(int fd, void* buffer, uint64_t size);

}  // namespace utils
}  // namespace tuskel
