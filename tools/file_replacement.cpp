#include "tools/file_replacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tuskel {
namespace cli {
namespace {

// Whether what stands at path may be replaced: nothing, or a regular file.
bool ReplaceableTarget(const std::string& path, std::string* error) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    *error = std::strerror(errno);
    return false;
  }
  if (S_ISREG(st.st_mode)) return true;
  *error = S_ISDIR(st.st_mode)   ? "is a directory"
           : S_ISLNK(st.st_mode) ? "is a symbolic link, not a regular file"
                                 : "exists and is not a regular file";
  return false;
}

std::string SystemError(int error) { return std::strerror(error); }

}  // namespace

FileReplacement::~FileReplacement() { Discard(); }

void FileReplacement::Discard() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) unlink(temporary_.c_str());
  temporary_.clear();
}

bool FileReplacement::Begin(const std::string& path, std::string* error) {
  Discard();
  path_ = path;
  if (!ReplaceableTarget(path, error)) return false;
  // Beside the final name, so that the rename stays on one file system.
  std::string pattern = path + ".tmp-XXXXXX";
  const int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = SystemError(errno);
    return false;
  }
  fd_ = fd;
  temporary_ = pattern;
  // mkostemp makes the file private; it gets the mode a new file would.
  const mode_t mask = umask(0);
  umask(mask);
  if (fchmod(fd_, 0666 & ~mask) != 0) {
    *error = SystemError(errno);
    Discard();
    return false;
  }
  return true;
}

bool FileReplacement::Write(const std::string& bytes, std::string* error) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = SystemError(n < 0 ? errno : EIO);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool FileReplacement::Commit(std::string* error) {
  if (fd_ < 0) {
    *error = "not open";
    return false;
  }
  // On disk before it takes the final name; a full disk may show only now.
  const bool synced = fsync(fd_) == 0;
  const int sync_error = errno;
  const bool closed = close(fd_) == 0;
  const int close_error = errno;
  fd_ = -1;
  if (!synced || !closed) {
    *error = SystemError(!synced ? sync_error : close_error);
    Discard();
    return false;
  }
  // Whatever took the name meanwhile: the rename replaces a link or a FIFO itself and
  // never writes through it, but it is still not ours to replace.
  if (!ReplaceableTarget(path_, error)) {
    Discard();
    return false;
  }
  if (rename(temporary_.c_str(), path_.c_str()) != 0) {
    *error = SystemError(errno);
    Discard();
    return false;
  }
  temporary_.clear();
  return true;
}

}  // namespace cli
}  // namespace tuskel
