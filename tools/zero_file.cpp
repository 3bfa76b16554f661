#include "tools/zero_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "utils/file_io.h"
#include "utils/zero_scan.h"

namespace tuskel {
namespace cli {
namespace {

// Reads from the file's offset up to end (or the end of the file); true when every byte
// read is zero. *failed is set when a read fails.
bool ZerosUpTo(int fd, off_t start, off_t end, bool* failed) {
  if (lseek(fd, start, SEEK_SET) < 0) {
    *failed = true;
    return false;
  }
  char buffer[65536];
  for (off_t at = start; at < end;) {
    const uint64_t want = static_cast<uint64_t>(std::min<off_t>(end - at, sizeof(buffer)));
    const utils::ReadOutcome outcome = utils::ReadUpTo(fd, buffer, want);
    if (outcome.error != 0) {
      *failed = true;
      return false;
    }
    if (!utils::AllZero(buffer, outcome.bytes)) return false;
    if (outcome.bytes < want) return true;  // the end of the file
    at += static_cast<off_t>(outcome.bytes);
  }
  return true;
}

ZeroContent CheckOpenFile(int fd) {
  constexpr off_t kEnd = std::numeric_limits<off_t>::max();
  bool failed = false;
  for (off_t at = 0;;) {
    off_t data = lseek(fd, at, SEEK_DATA);
    off_t hole = kEnd;
    if (data < 0) {
      if (errno == ENXIO) return ZeroContent::kAllZero;  // only holes from here to the end
      if (errno != EINVAL) return ZeroContent::kUnreadable;
      data = at;  // no hole lookup on this file system: read the rest
    } else {
      hole = lseek(fd, data, SEEK_HOLE);
      if (hole < 0) hole = kEnd;
    }
    if (!ZerosUpTo(fd, data, hole, &failed)) {
      return failed ? ZeroContent::kUnreadable : ZeroContent::kNotAllZero;
    }
    if (hole == kEnd) return ZeroContent::kAllZero;
    at = hole;
  }
}

}  // namespace

ZeroContent CheckZeroContent(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ZeroContent::kUnreadable;
  const ZeroContent content = CheckOpenFile(fd);
  close(fd);
  return content;
}

}  // namespace cli
}  // namespace tuskel
