/*
 * Gathers short reads into one buffer and reports the count even when a later read fails.
 */
#include "utils/file_io.h"

#include <unistd.h>

#include <cerrno>

namespace tuskel {
namespace utils {

ReadOutcome ReadUpTo(int fd, void* buffer, uint64_t size) {
  char* bytes = static_cast<char*>(buffer);
  ReadOutcome outcome;
  while (outcome.bytes < size) {
    // After 3 of 10 bytes, the next read asks for 7 at offset 3.
    const ssize_t n = read(fd, bytes + outcome.bytes, static_cast<size_t>(size - outcome.bytes));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      outcome.error = errno;
      break;
    }
    if (n == 0) break;
    outcome.bytes += static_cast<uint64_t>(n);
  }
  return outcome;
}

}  // namespace utils
}  // namespace tuskel
