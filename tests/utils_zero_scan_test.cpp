// The zero scan that decides which blocks of a result buffer are written: a range is
// zero exactly when no byte inside it is set, whatever its start, its size and the bytes
// around it; the vector scan and the word scan agree on every case.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "utils/zero_scan.h"

namespace {

using Scan = bool (*)(const void*, size_t);

struct Named {
  const char* name;
  Scan scan;
};
const Named kScans[] = {{"AllZero", tuskel::utils::AllZero},
                        {"AllZeroByWords", tuskel::utils::AllZeroByWords}};

constexpr size_t kBlock = 4096;
// Room on both sides of every range, filled with set bytes that must never count.
constexpr size_t kGuard = 64;

// A zeroed range of `size` bytes starting `offset` bytes past a 64-byte boundary, with
// set bytes right before it and right after it.
class Range {
 public:
  Range(size_t offset, size_t size) : memory_(kGuard + 64 + offset + size + kGuard, 0xff) {
    unsigned char* aligned = memory_.data() + kGuard;
    aligned += (64 - reinterpret_cast<uintptr_t>(aligned) % 64) % 64;
    start_ = aligned + offset;
    std::memset(start_, 0, size);
  }
  unsigned char* start() { return start_; }

 private:
  std::vector<unsigned char> memory_;
  unsigned char* start_;
};

// Each size is tried at every start within a vector and a cache line.
const size_t kSizes[] = {
    0,         1,  7,  8,   9,   15,  16,         17,     31,         32,          33,
    63,        64, 65, 127, 128, 129, kBlock - 1, kBlock, kBlock + 1, kBlock + 16, 2 * kBlock + 17,
    3 * kBlock};

TEST(ZeroScan, EverySetByteInsideCountsAndNoByteOutsideDoes) {
  for (const Named& scan : kScans) {
    SCOPED_TRACE(scan.name);
    for (size_t size : kSizes) {
      for (size_t offset = 0; offset < 64; ++offset) {
        SCOPED_TRACE(testing::Message() << "size " << size << ", offset " << offset);
        Range range(offset, size);
        unsigned char* bytes = range.start();
        ASSERT_TRUE(scan.scan(bytes, size)) << "only the bytes around the range are set";
        // Each position over a small range; over a large one the first and last vectors,
        // each block boundary and the last byte (the whole block is swept below).
        for (size_t at = 0; at < size; ++at) {
          const bool near_edge =
              at < 48 || size - at <= 48 || at % kBlock < 2 || at % kBlock >= kBlock - 2;
          if (size > 2 * 64 && !near_edge) continue;
          const unsigned char value = static_cast<unsigned char>(1u << (at % 8));
          bytes[at] = value;
          EXPECT_FALSE(scan.scan(bytes, size)) << "byte " << at << " = " << int{value};
          bytes[at] = 0;
        }
      }
    }
  }
}

// The dump asks block by block: each byte position of a block, at the start of a page
// and one byte past it.
TEST(ZeroScan, EachBytePositionOfABlock) {
  for (const Named& scan : kScans) {
    SCOPED_TRACE(scan.name);
    for (size_t offset : {size_t{0}, size_t{1}}) {
      Range range(offset, kBlock);
      unsigned char* bytes = range.start();
      for (size_t at = 0; at < kBlock; ++at) {
        bytes[at] = 0x80;
        ASSERT_FALSE(scan.scan(bytes, kBlock)) << "offset " << offset << ", byte " << at;
        bytes[at] = 0;
      }
      EXPECT_TRUE(scan.scan(bytes, kBlock));
    }
  }
}

// A set byte in a later block than the first is found however far it lies.
TEST(ZeroScan, ASetByteFarIntoALongRange) {
  constexpr size_t kSize = 16 * 1024 * 1024;
  std::vector<unsigned char> buffer(kSize, 0);
  for (const Named& scan : kScans) {
    SCOPED_TRACE(scan.name);
    EXPECT_TRUE(scan.scan(buffer.data(), kSize));
    for (size_t at : {kSize / 2 + 3, kSize - 1}) {
      buffer[at] = 1;
      EXPECT_FALSE(scan.scan(buffer.data(), kSize)) << at;
      EXPECT_TRUE(scan.scan(buffer.data(), at)) << "the range that ends before it";
      buffer[at] = 0;
    }
  }
}

}  // namespace
