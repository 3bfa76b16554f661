// Reading a result file for the report: only the extents that hold data. Result files
// may be sparse (only the non-zero extents on disk, the rest holes); holes are skipped
// with SEEK_DATA and SEEK_HOLE and count as zero counters. A file system that cannot
// tell where the data lies is read whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tuskel {
namespace cli {

class ResultFileReader {
 public:
  // Sees consecutive counters of the file: the words at indexes [first, first + count),
  // count * word_size bytes at data. Counters not seen are zero.
  class Visitor {
   public:
    virtual ~Visitor() = default;
    virtual void Words(uint64_t first, const unsigned char* data, size_t count) = 0;
  };

  // Reads the result file at path and shows its data to visitor in words of word_size
  // bytes (4 or 8); *bytes is its size. False with the reason in *error when it is not a
  // regular file, has the wrong size or cannot be read; the visitor may have seen part
  // of it then. Never blocks on a FIFO or a device.
  bool Read(const std::string& path, unsigned word_size, Visitor* visitor, uint64_t* bytes,
            std::string* error);

 private:
  std::vector<unsigned char> buffer_;  // reused from file to file
};

// The counter of size bytes (4 or 8) at p, little-endian.
inline uint64_t CounterWord(const unsigned char* p, unsigned size) {
  uint64_t value = 0;
  for (unsigned b = size; b-- > 0;) value = (value << 8) | p[b];
  return value;
}

}  // namespace cli
}  // namespace tuskel
