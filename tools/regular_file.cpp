/*
 * Opens a path only if it is a regular file, testing the type by name first and again on the
 * descriptor. The first test keeps special files from being opened at all; the second covers what
 * was really opened. Each failure after open closes the descriptor, so the caller owns one only on
 * success.
 */
#include "tools/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tuskel {
namespace cli {
namespace {

bool IsRegular(const struct stat& st, std::string* error) {
  if (S_ISREG(st.st_mode)) return true;
  *error = S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file";
  return false;
}

}  // namespace

int OpenRegularFile(const std::string& path, uint64_t* size, std::string* error, bool* wrong_type) {
  bool type_refused = false;
  // A local stands in for an omitted pointer, so the code below can write through it without a
  // test.
  if (wrong_type == nullptr) wrong_type = &type_refused;
  *wrong_type = false;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *error = std::strerror(errno);
    return -1;
  }
  if (!IsRegular(st, error)) {
    *wrong_type = true;
    return -1;
  }
  // O_NONBLOCK: should a FIFO take the name between stat and open, open returns at once.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    *error = std::strerror(errno);
    return -1;
  }
  // The size is taken from this second call, so it belongs to the opened file even if the name has
  // moved to another one.
  if (fstat(fd, &st) != 0) {
    *error = std::strerror(errno);
    close(fd);
    return -1;
  }
  if (!IsRegular(st, error)) {
    *wrong_type = true;
    close(fd);
    return -1;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return fd;
}

}  // namespace cli
}  // namespace tuskel
