// The one file writer of the collector: object files and result files.
//
// A file is complete or absent under its final name, however the process ends: the bytes
// go into an unnamed file in the final name's directory, which is linked in under the
// final name only when whole, so a process killed or a thread cancelled before that
// leaves nothing behind. Where the file system has no unnamed files, a short temporary
// name beside the final one stands in: renamed when whole, removed on every other way out
// that the process lives through.
//
// Only the blocks that hold a non-zero byte are written; the file's length is then set to
// the whole size, so the rest reads back as zeros from holes that take no room on disk
// (and as written zeros on a file system without holes).
//
// A file size limit below the size gives the file up before anything is written. While
// the file is written SIGXFSZ is held back in the writing thread only, so that a write
// past a limit lowered meanwhile fails with EFBIG instead of ending the application; the
// signal that write raised is taken back before the thread's mask is restored.

#include "utils/file_writer.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "collector/log.h"
#include "utils/check.h"
#include "utils/file_size_signal.h"
#include "utils/zero_scan.h"

namespace fs = std::filesystem;

namespace tuskel {
namespace utils {
namespace {

// Closes with cancellation held off: close(2) is a cancellation point, and a cancellation
// acted upon there could leave the descriptor open, or, inside a destructor, end the
// process. errno is the close's.
int CloseWithoutCancellation(int fd) {
  int state = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
  const int result = close(fd);
  const int error = errno;
  pthread_setcancelstate(state, nullptr);
  errno = error;
  return result;
}

// A descriptor closed on every way out, the unwinding of a cancelled thread included.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) {
      const int error = errno;
      CloseWithoutCancellation(fd_);
      errno = error;
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now; false with errno set when the close reports an error.
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return CloseWithoutCancellation(fd) == 0;
  }

 private:
  int fd_;
};

bool WriteAt(int fd, const char* bytes, uint64_t size, uint64_t offset) {
  uint64_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(fd, bytes + done, static_cast<size_t>(size - done),
                             static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<uint64_t>(n);
  }
  return true;
}

// Writes the runs of blocks that hold a non-zero byte, at the file system's block size,
// then sets the length. The file must be new and empty. False with errno set.
bool WriteSparse(int fd, const char* bytes, uint64_t size) {
  struct stat info {};
  const uint64_t block =
      fstat(fd, &info) == 0 && info.st_blksize > 0 ? static_cast<uint64_t>(info.st_blksize) : 4096;
  auto block_at = [&](uint64_t offset) { return std::min(block, size - offset); };
  uint64_t offset = 0;
  while (offset < size) {
    uint64_t start = offset;
    while (start < size && AllZero(bytes + start, block_at(start))) start += block_at(start);
    uint64_t end = start;
    while (end < size && !AllZero(bytes + end, block_at(end))) end += block_at(end);
    if (end > start && !WriteAt(fd, bytes + start, end - start, start)) return false;
    offset = end;
  }
  while (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Neither /proc nor the right to link a descriptor itself is at hand.
constexpr int kCannotLink = -1;

// Gives the unnamed file a name. 0, kCannotLink or the errno of the link.
int LinkIn(int file, int directory, const char* name) {
  char proc_path[48];
  snprintf(proc_path, sizeof(proc_path), "/proc/self/fd/%d", file);
  if (linkat(AT_FDCWD, proc_path, directory, name, AT_SYMLINK_FOLLOW) == 0) return 0;
  const int error = errno;
  if (error != ENOENT) return error;
  // Without /proc: the descriptor itself, which needs CAP_DAC_READ_SEARCH.
  if (linkat(file, "", directory, name, AT_EMPTY_PATH) == 0) return 0;
  if (errno == EEXIST) return EEXIST;
  struct stat info {};
  return stat(proc_path, &info) == 0 ? error : kCannotLink;
}

enum class Outcome { kWritten, kFailed, kNoUnnamedFiles };

Outcome WriteUnnamed(const fs::path& path, int directory, const char* name, const char* bytes,
                     uint64_t size, bool* replaced) {
  Descriptor file(openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (file.get() < 0) {
    const int error = errno;
    // The kernel or this file system offers no unnamed files.
    if (error == EOPNOTSUPP || error == EISDIR || error == EINVAL) return Outcome::kNoUnnamedFiles;
    LOG_WARNING("Failed to create file %s: %s\n", path.c_str(), strerror(error));
    return Outcome::kFailed;
  }
  if (!WriteSparse(file.get(), bytes, size)) {
    LOG_WARNING("Failed to write file %s: %s\n", path.c_str(), strerror(errno));
    return Outcome::kFailed;
  }
  int error = LinkIn(file.get(), directory, name);
  // A link does not replace: what stands at the name goes first, so the name is absent
  // for a moment but never holds a partial file.
  for (int attempt = 0; error == EEXIST && attempt < 3; ++attempt) {
    *replaced = true;
    if (unlinkat(directory, name, 0) != 0 && errno != ENOENT) {
      LOG_WARNING("Failed to replace file %s: %s\n", path.c_str(), strerror(errno));
      return Outcome::kFailed;
    }
    error = LinkIn(file.get(), directory, name);
  }
  if (error == kCannotLink) return Outcome::kNoUnnamedFiles;
  if (error != 0) {
    LOG_WARNING("Failed to create file %s: %s\n", path.c_str(), strerror(error));
    return Outcome::kFailed;
  }
  if (!file.Close()) {
    error = errno;
    unlinkat(directory, name, 0);
    LOG_WARNING("Failed to close file %s: %s\n", path.c_str(), strerror(error));
    return Outcome::kFailed;
  }
  return Outcome::kWritten;
}

// ".tuskel-" and six letters or digits: short enough beside any final name the
// directory accepts.
constexpr char kTemporaryPattern[] = ".tuskel-XXXXXX";

void FillTemporaryName(char* name) {
  static std::atomic<uint64_t> counter{0};
  uint64_t value =
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (static_cast<uint64_t>(getpid()) << 40) ^
      (counter.fetch_add(1, std::memory_order_relaxed) * 0x9e3779b97f4a7c15ULL);
  value ^= value >> 33;
  value *= 0xff51afd7ed558ccdULL;
  value ^= value >> 33;
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (size_t at = sizeof(kTemporaryPattern) - 7; at < sizeof(kTemporaryPattern) - 1; ++at) {
    name[at] = kLetters[value % (sizeof(kLetters) - 1)];
    value /= sizeof(kLetters) - 1;
  }
}

// Removes the temporary name on every way out but success.
class TemporaryName {
 public:
  TemporaryName(int directory, const char* name) : directory_(directory), name_(name) {}
  ~TemporaryName() {
    if (name_ != nullptr) unlinkat(directory_, name_, 0);
  }
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;
  void Keep() { name_ = nullptr; }

 private:
  int directory_;
  const char* name_;
};

Outcome WriteThroughTemporary(const fs::path& path, int directory, const char* name,
                              const char* bytes, uint64_t size, bool* replaced) {
  char temporary[sizeof(kTemporaryPattern)];
  std::memcpy(temporary, kTemporaryPattern, sizeof(kTemporaryPattern));
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    FillTemporaryName(temporary);
    fd = openat(directory, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    LOG_WARNING("Failed to create file %s: %s\n", path.c_str(), strerror(errno));
    return Outcome::kFailed;
  }
  Descriptor file(fd);
  TemporaryName remove_unless_kept(directory, temporary);
  if (!WriteSparse(file.get(), bytes, size)) {
    LOG_WARNING("Failed to write file %s: %s\n", path.c_str(), strerror(errno));
    return Outcome::kFailed;
  }
  if (!file.Close()) {
    LOG_WARNING("Failed to close file %s: %s\n", path.c_str(), strerror(errno));
    return Outcome::kFailed;
  }
  struct stat info {};
  if (fstatat(directory, name, &info, AT_SYMLINK_NOFOLLOW) == 0) *replaced = true;
  if (renameat(directory, temporary, directory, name) != 0) {
    LOG_WARNING("Failed to %s file %s: %s\n", *replaced ? "replace" : "create", path.c_str(),
                strerror(errno));
    return Outcome::kFailed;
  }
  remove_unless_kept.Keep();
  return Outcome::kWritten;
}

}  // namespace

bool WriteFile(const fs::path& path, const void* data, uint64_t size, bool* replaced) {
  TUSKEL_ASSERT(!path.empty());
  TUSKEL_ASSERT(data != nullptr);
  TUSKEL_ASSERT(size > 0);
  if (replaced != nullptr) *replaced = false;
  if (BeyondFileSizeLimit(size)) {
    LOG_WARNING("Failed to write file %s: %s\n", path.c_str(), strerror(EFBIG));
    return false;
  }
  const fs::path parent = path.parent_path();
  const std::string name = path.filename().string();
  Descriptor directory(
      open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0) {
    LOG_WARNING("Failed to create file %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  const FileSizeSignalHeld held;
  const char* bytes = static_cast<const char*>(data);
  bool replaced_here = false;
  Outcome outcome = WriteUnnamed(path, directory.get(), name.c_str(), bytes, size, &replaced_here);
  if (outcome == Outcome::kNoUnnamedFiles) {
    outcome =
        WriteThroughTemporary(path, directory.get(), name.c_str(), bytes, size, &replaced_here);
  }
  if (replaced != nullptr) *replaced = replaced_here;
  return outcome == Outcome::kWritten;
}

}  // namespace utils
}  // namespace tuskel
