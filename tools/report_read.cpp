#include "tools/report_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/result_files.h"
#include "utils/file_io.h"

namespace tuskel {
namespace cli {

bool ReadResultFile(const std::string& path, std::vector<unsigned char>* buffer, uint64_t* bytes,
                    std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::string("cannot read: ") + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = "not a regular file";
    close(fd);
    return false;
  }
  *bytes = static_cast<uint64_t>(st.st_size);
  if (*bytes != kResultFileSize) {
    *error =
        "size " + std::to_string(*bytes) + " bytes, expected " + std::to_string(kResultFileSize);
    close(fd);
    return false;
  }
  buffer->resize(kResultFileSize);
  const utils::ReadOutcome outcome = utils::ReadUpTo(fd, buffer->data(), buffer->size());
  close(fd);
  if (outcome.error != 0) {
    *error = std::string("cannot read: ") + std::strerror(outcome.error);
    return false;
  }
  if (outcome.bytes != buffer->size()) {
    *error = "shorter than its size while read";
    return false;
  }
  return true;
}

}  // namespace cli
}  // namespace tuskel
