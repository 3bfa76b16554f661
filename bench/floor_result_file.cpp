/*
 * Writes a buffer to an unnamed file, leaving holes where whole blocks are zero, and gives the
 * file its name only once its contents and length are in place. WriteSparseResult owns the
 * descriptor, WriteBlocks picks the ranges, and WriteAt carries each one through partial writes.
 */
#include "bench/floor_result_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "utils/zero_scan.h"

namespace tuskel {
namespace bench {
namespace {

bool WriteAt(int fd, const char* bytes, size_t size, size_t offset) {
  for (size_t done = 0; done < size;) {
    const ssize_t n = pwrite(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool WriteBlocks(int fd, const char* bytes, size_t size) {
  struct stat info {};
  const size_t block =
      fstat(fd, &info) == 0 && info.st_blksize > 0 ? static_cast<size_t>(info.st_blksize) : 4096;
  size_t run = 0;  // start of the current run of non-zero blocks
  bool in_run = false;
  for (size_t at = 0; at < size; at += block) {
    const bool zero = utils::AllZero(bytes + at, std::min(block, size - at));
    if (!zero && !in_run) run = at;
    // A zero block closes the run before it. With 4096-byte blocks and 10000 bytes of which only
    // the second block is zero, this writes 0 to 4096, and the call after the loop writes the last
    // 1808 bytes at 8192.
    if (zero && in_run && !WriteAt(fd, bytes + run, at - run, run)) return false;
    in_run = !zero;
  }
  if (in_run && !WriteAt(fd, bytes + run, size - run, run)) return false;
  // Sets the length even when the last blocks were zero and never written.
  return ftruncate(fd, static_cast<off_t>(size)) == 0;
}

}  // namespace

bool WriteSparseResult(int directory, const char* name, const void* bytes, size_t size) {
  const int fd = openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  char proc_path[48];
  snprintf(proc_path, sizeof(proc_path), "/proc/self/fd/%d", fd);
  bool ok = WriteBlocks(fd, static_cast<const char*>(bytes), size) &&
            linkat(AT_FDCWD, proc_path, directory, name, AT_SYMLINK_FOLLOW) == 0;
  const int error = errno;
  ok = close(fd) == 0 && ok;
  if (!ok) errno = error;
  return ok;
}

}  // namespace bench
}  // namespace tuskel
