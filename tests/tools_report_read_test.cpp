// The reader of result files in process: data extents of a sparse file and the whole of
// a file written whole give the same counters, and holes are not read.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/process.h"
#include "tests/support/tools_data.h"
#include "tools/report_read.h"

namespace tuskel {
namespace test {
namespace {

// Counts what a reader shows of a file.
class CountingVisitor : public cli::ResultFileReader::Visitor {
 public:
  void Words(uint64_t first, const unsigned char* data, size_t count) override {
    words += count;
    for (size_t i = 0; i < count; ++i) {
      if (uint64_t value = cli::CounterWord(data + i * 8, 8)) seen[first + i] = value;
    }
  }
  uint64_t words = 0;
  Counters seen;
};

TEST(ReportData, TheReaderSkipsHolesAndReadsWholeFilesWhole) {
  TempDir dir;
  const Counters words = {{0, 1}, {700000, 2}, {2097151, 3}};
  const std::string sparse = dir.path() + "/s_0.bin", whole = dir.path() + "/w_0.bin";
  WriteResult(sparse, words, Layout::kSparse);
  WriteResult(whole, words, Layout::kWhole);
  cli::ResultFileReader reader;
  for (const std::string& path : {sparse, whole}) {
    CountingVisitor visitor;
    uint64_t bytes = 0;
    std::string error;
    ASSERT_TRUE(reader.Read(path, 8, &visitor, &bytes, &error)) << error;
    EXPECT_EQ(bytes, kResultBytes);
    EXPECT_EQ(visitor.seen, words) << path;
    if (path == whole) {
      EXPECT_EQ(visitor.words, kResultBytes / 8);
    } else if (AllocatedBytes(sparse) < kResultBytes) {
      // Three data extents of a few blocks each, not 2 Mi words.
      EXPECT_LE(visitor.words, 3u * 8192) << "holes were read";
    }
  }
}

}  // namespace
}  // namespace test
}  // namespace tuskel
