#include "collector/manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "collector/log.h"

namespace tuskel {

Manifest::~Manifest() {
  const int fd = fd_.exchange(-1);
  if (fd >= 0) close(fd);
}

void Manifest::Open(const std::string& directory, const std::string& name,
                    const std::string& first_line) {
  if (is_open()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (is_open() || failed_) return;
  const std::string path = directory + "/" + name;
  // Never through a link, never into a file that someone else made first.
  const int fd =
      open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    failed_ = true;
    LOG_WARNING("Manifest %s could not be opened: %s\n", path.c_str(), strerror(errno));
    return;
  }
  fd_.store(fd, std::memory_order_release);
  Write(first_line);
}

void Manifest::Write(const std::string& line) {
  const int fd = fd_.load(std::memory_order_acquire);
  if (fd < 0) return;
  ssize_t written;
  do {
    written = write(fd, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  if (written == static_cast<ssize_t>(line.size())) return;
  const int error = written < 0 ? errno : ENOSPC;
  if (!write_failed_.exchange(true)) {
    LOG_WARNING("Manifest line could not be written whole: %s\n", strerror(error));
  }
}

void Manifest::ForgetAfterFork() {
  const int fd = fd_.exchange(-1);
  if (fd >= 0) close(fd);
  failed_ = false;
  write_failed_.store(false);
  seen_.store(0);
  filtered_.store(0);
}

}  // namespace tuskel
