#include "tools/report_read.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/regular_file.h"
#include "tools/result_files.h"
#include "utils/file_io.h"
#include "utils/result_file.h"

namespace tuskel {
namespace cli {
namespace {

// Bytes read at a time: a multiple of both word sizes.
constexpr size_t kChunk = size_t{1} << 20;

struct Extent {
  uint64_t begin = 0;
  uint64_t end = 0;
};

// The next extent at or after pos that may hold data, word aligned, or an empty one
// when only holes follow. Without SEEK_DATA support, everything from pos on.
Extent NextData(int fd, uint64_t pos, uint64_t size, unsigned word_size) {
  Extent extent{pos, size};
  const off_t data = lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
  if (data < 0) {
    if (errno == ENXIO) extent.begin = size;  // holes up to the end
    return extent;
  }
  const off_t hole = lseek(fd, data, SEEK_HOLE);
  extent.begin = static_cast<uint64_t>(data) / word_size * word_size;
  if (hole >= 0) {
    const uint64_t end = (static_cast<uint64_t>(hole) + word_size - 1) / word_size * word_size;
    extent.end = end < size ? end : size;
  }
  if (extent.begin < pos) extent.begin = pos;
  if (extent.begin > size) extent.begin = size;
  return extent;
}

}  // namespace

bool ResultFileReader::Read(const std::string& path, unsigned word_size, Visitor* visitor,
                            uint64_t* bytes, std::string* error) {
  std::string reason;
  bool wrong_type = false;
  int fd = OpenRegularFile(path, bytes, &reason, &wrong_type);
  if (fd < 0) {
    *error = wrong_type ? "not a regular file" : "cannot read: " + reason;
    return false;
  }
  if (*bytes != kCounterBufferSize) {
    *error =
        "size " + std::to_string(*bytes) + " bytes, expected " + std::to_string(kCounterBufferSize);
    close(fd);
    return false;
  }
  if (buffer_.size() < kChunk) buffer_.resize(kChunk);
  const uint64_t size = *bytes;
  uint64_t pos = 0;
  while (pos < size) {
    const Extent extent = NextData(fd, pos, size, word_size);
    if (extent.begin >= extent.end) break;
    if (lseek(fd, static_cast<off_t>(extent.begin), SEEK_SET) < 0) {
      *error = std::string("cannot read: ") + std::strerror(errno);
      close(fd);
      return false;
    }
    for (uint64_t at = extent.begin; at < extent.end;) {
      const uint64_t want = extent.end - at < kChunk ? extent.end - at : kChunk;
      const utils::ReadOutcome outcome = utils::ReadUpTo(fd, buffer_.data(), want);
      if (outcome.error != 0 || outcome.bytes != want) {
        *error = outcome.error != 0 ? std::string("cannot read: ") + std::strerror(outcome.error)
                                    : "shorter than its size while read";
        close(fd);
        return false;
      }
      visitor->Words(at / word_size, buffer_.data(), static_cast<size_t>(want / word_size));
      at += want;
    }
    pos = extent.end;
  }
  // A file cut short while it was read would look like holes: that is no data.
  struct stat st;
  const bool same_size = fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == size;
  close(fd);
  if (!same_size) {
    *error = "shorter than its size while read";
    return false;
  }
  return true;
}

}  // namespace cli
}  // namespace tuskel
