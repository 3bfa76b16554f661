#include "utils/utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "collector/log.h"
#include "utils/check.h"
#include "utils/data_directory.h"
#include "utils/file_io.h"
#include "utils/file_writer.h"
#include "utils/object_file.h"
#include "utils/shell_quote.h"

namespace fs = std::filesystem;

namespace tuskel {
namespace utils {
namespace {

// The clock in nanoseconds, but never twice the same number in one process: two
// registrations within one clock tick (or after the clock went back) still get files
// of their own.
uint64_t NextObjectNumber() {
  static std::atomic<uint64_t> last{0};
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const uint64_t reading = now > 0 ? static_cast<uint64_t>(now) : 0;
  uint64_t previous = last.load(std::memory_order_relaxed);
  uint64_t next = 0;
  do {
    next = reading > previous ? reading : previous + 1;
  } while (!last.compare_exchange_weak(previous, next, std::memory_order_relaxed));
  return next;
}

}  // namespace

std::string WriteBinary(const rtDevBinary_t* binary, const std::string& data_path) {
  TUSKEL_ASSERT(binary != nullptr);
  if (data_path.empty()) {
    LOG_WARNING("Data path is empty; binary not instrumented\n");
    return "";
  }
  if (!MakeDataDirectory(data_path)) return "";
  // A relative path that begins with "-" would reach the outside programs as an option.
  const fs::path directory(data_path[0] == '-' ? "./" + data_path : data_path);
  const fs::path file = directory / object_file::FileName(NextObjectNumber());
  if (!WriteFile(file, binary->data, binary->length)) return "";
  LOG_DEBUG("Binary file was written in %s\n", file.c_str());
  return file.string();
}

rtDevBinary_t* ReadBinary(const std::string& filename) {
  TUSKEL_ASSERT(!filename.empty());
  // Only a regular file under this very name: a link put in its place is not followed,
  // and a FIFO or a device is not opened.
  struct stat info {};
  if (lstat(filename.c_str(), &info) != 0) {
    if (errno != ENOENT) {
      LOG_WARNING("Cannot query file %s: %s\n", filename.c_str(), strerror(errno));
      return nullptr;
    }
    info.st_mode = 0;
  }
  int fd = -1;
  if (S_ISREG(info.st_mode)) {
    // A link or another file may have taken the name since; the descriptor is checked.
    fd = open(filename.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno != ELOOP && errno != ENOENT) {
      LOG_WARNING("Failed to open file %s: %s\n", filename.c_str(), strerror(errno));
      return nullptr;
    }
  }
  if (fd < 0) {
    LOG_WARNING("%s is not regular file\n", filename.c_str());
    return nullptr;
  }
  if (fstat(fd, &info) != 0) {
    const int error = errno;
    close(fd);
    LOG_WARNING("Cannot query file %s: %s\n", filename.c_str(), strerror(error));
    return nullptr;
  }
  if (!S_ISREG(info.st_mode)) {
    close(fd);
    LOG_WARNING("%s is not regular file\n", filename.c_str());
    return nullptr;
  }
  // Only bytes that the user's own processes wrote: in a data directory that others came
  // to write into after its check, a file of theirs, or one they could rewrite, may
  // stand here.
  const std::string::size_type slash = filename.rfind('/');
  const std::string directory =
      slash == std::string::npos ? "." : filename.substr(0, slash == 0 ? 1 : slash);
  std::string reason;
  if (!IsUsersOwnFile(info, directory, &reason)) {
    close(fd);
    LOG_WARNING("File %s (owner %u, mode %04o) is not read: %s\n", filename.c_str(),
                static_cast<unsigned>(info.st_uid), static_cast<unsigned>(info.st_mode & 07777),
                reason.c_str());
    return nullptr;
  }
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  if (size == 0) {
    close(fd);
    LOG_WARNING("File %s is empty\n", filename.c_str());
    return nullptr;
  }
  char* buffer = static_cast<char*>(malloc(static_cast<size_t>(size)));
  if (buffer == nullptr) {
    close(fd);
    LOG_WARNING("Failed to allocate %llu bytes for file %s\n",
                static_cast<unsigned long long>(size), filename.c_str());
    return nullptr;
  }
  const ReadOutcome outcome = ReadUpTo(fd, buffer, size);
  if (outcome.error != 0 || outcome.bytes != size) {
    const int error = outcome.error;
    close(fd);
    free(buffer);
    LOG_WARNING("Failed to read file %s: %s\n", filename.c_str(),
                error != 0 ? strerror(error) : "file ended early");
    return nullptr;
  }
  close(fd);
  auto* binary = new rtDevBinary_t{};
  binary->data = buffer;
  binary->length = size;
  return binary;
}

bool IsObjectLinked(const std::string& filename) {
  TUSKEL_ASSERT(!filename.empty());
  // A file that vanished since it was written is not linked; the link step will then
  // fail with its own lines instead of the application being stopped.
  std::error_code ec;
  if (!fs::is_regular_file(filename, ec)) {
    LOG_WARNING("%s is not regular file\n", filename.c_str());
    return false;
  }
  // "-b" leaves the path out of the description, so a data directory whose name holds
  // "linked" cannot make a relocatable object look linked; "-q" keeps the description
  // off the application's standard output.
  const std::string command = "file -b " + ShellQuote(filename) + " | grep -q linked";
  const int status = system(command.c_str());
  LOG_INFO("Run command <%s> with status %d\n", command.c_str(), status);
  return status == 0;
}

}  // namespace utils
}  // namespace tuskel
