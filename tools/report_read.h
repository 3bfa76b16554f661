// Reading a result file for the report: the whole counter buffer of one launch, and
// its counters as little-endian unsigned words.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tuskel {
namespace cli {

// Reads the result file at path into *buffer and its size into *bytes; false with the
// reason in *error when it is not a regular file, has the wrong size or cannot be read.
bool ReadResultFile(const std::string& path, std::vector<unsigned char>* buffer, uint64_t* bytes,
                    std::string* error);

// The counter of size bytes (4 or 8) at p, little-endian.
inline uint64_t CounterWord(const unsigned char* p, unsigned size) {
  uint64_t value = 0;
  for (unsigned b = size; b-- > 0;) value = (value << 8) | p[b];
  return value;
}

}  // namespace cli
}  // namespace tuskel
