// Result file names as the collector writes them and the tools read them back, and the
// kernel names under which launches are recorded.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "utils/result_file.h"
#include "utils/run_layout.h"

namespace tuskel {
namespace test {
namespace {

// The launch number follows the last underscore, so matmul_tile_2_4294967295.bin splits into
// matmul_tile_2 and 4294967295. That is the largest 32-bit value, and one more is refused instead
// of wrapping to 0. A leading zero is refused too, so k_01.bin cannot stand for launch 1 beside
// k_1.bin.
TEST(ResultName, RecognisesTheCollectorsEntryNames) {
  const struct {
    const char* file;
    bool result;
    const char* kernel;
    uint32_t launch;
  } kCases[] = {
      {"vec_add_12.bin", true, "vec_add", 12},
      {"k_0.bin", true, "k", 0},
      {"matmul_tile_2_4294967295.bin", true, "matmul_tile_2", 4294967295u},
      {"_5.bin", true, "", 5},  // a kernel whose name was all "_mix_ai"
      {"k_01.bin", false, "", 0},
      {"k_4294967296.bin", false, "", 0},
      {"k_.bin", false, "", 0},
      {"k_1a.bin", false, "", 0},
      {"k_-1.bin", false, "", 0},
      {"k7.bin", false, "", 0},
      {"k_3.bin.tmp", false, "", 0},
      {"object_1797963675540886332.o", false, "", 0},
      {"object_1797963675540886332-inst.o", false, "", 0},
      {".bin", false, "", 0},
  };
  for (const auto& c : kCases) {
    auto name = result_file::Parse(c.file);
    ASSERT_EQ(name.has_value(), c.result) << c.file;
    // Only rows that expect a refusal get here without a name, and their kernel and launch columns
    // mean nothing.
    if (!name) continue;
    EXPECT_EQ(name->kernel, c.kernel) << c.file;
    EXPECT_EQ(name->launch, c.launch) << c.file;
  }
}

// A summed file's name is never read as a launch's, nor a launch's as a summed one.
TEST(ResultName, SummedNamesNeverMeetLaunchNames) {
  const struct {
    const char* kernel;
    const char* file;
  } kSummed[] = {{"vec_add", "vec_add.sum.bin"}, {"a_1", "a_1.sum.bin"}, {"d/e", "d_e.sum.bin"}};
  for (const auto& c : kSummed) {
    EXPECT_EQ(result_file::SummedFileName(c.kernel), c.file);
    // Parsing gives back the stem and not the kernel name, because the slash in d/e became an
    // underscore and cannot be recovered.
    EXPECT_EQ(result_file::ParseSummed(c.file), result_file::FileStem(c.kernel)) << c.file;
    EXPECT_FALSE(result_file::Parse(c.file).has_value()) << c.file;
  }
  // A kernel called sum is the close case: sum_3.bin is its launch 3 and not a summed file.
  for (const char* launch : {"vec_add_12.bin", "k_0.bin", "sum_3.bin"}) {
    EXPECT_FALSE(result_file::ParseSummed(launch).has_value()) << launch;
  }
  EXPECT_FALSE(result_file::ParseSummed(".sum.bin").has_value());
}

TEST(RunLayout, ProcessNamesReadBackAndRefuseOtherNames) {
  // The host itself holds a hyphen, so the two numbers have to be taken from the right end of the
  // name.
  const run_layout::ProcessName process{run_layout::SafeHost("node-1.lab"), 4242, 17};
  EXPECT_EQ(run_layout::ProcessDirectoryName(process), "process-node-1.lab-4242-17");
  EXPECT_EQ(run_layout::ManifestFileName(process), "manifest-node-1.lab-4242-17.jsonl");
  for (const auto& parsed :
       {run_layout::ParseProcessDirectoryName("process-node-1.lab-4242-17"),
        run_layout::ParseManifestFileName("manifest-node-1.lab-4242-17.jsonl")}) {
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->host, "node-1.lab");
    EXPECT_EQ(parsed->pid, 4242u);
    EXPECT_EQ(parsed->start_ns, 17u);
  }
  // Characters that do not belong in a name become underscores, and an empty host gets a fixed
  // word, since a name with an empty host, such as process--1-2, is refused below.
  EXPECT_EQ(run_layout::SafeHost("a b/c"), "a_b_c");
  EXPECT_EQ(run_layout::SafeHost(""), "host");
  // These lack a number, have a leading zero, an empty host, a non-digit or a space in the host,
  // or carry another prefix.
  for (const char* other :
       {"process-", "process-h-1", "process-h-01-2", "process--1-2", "process-h-1-x",
        "process-a b-1-2", "tuskel-1", "manifest-h-1-2.jsonl"}) {
    EXPECT_FALSE(run_layout::ParseProcessDirectoryName(other).has_value()) << other;
  }
  EXPECT_FALSE(run_layout::ParseManifestFileName("manifest-h-1-2.json").has_value());
}

// The last _mix_ai and all that follows it are dropped, so x_mix_ai_mix_ai_b keeps its first one.
// The leading underscore is part of the mark, so mix_ai alone stays whole, while _mix_ai leaves an
// empty name.
TEST(RecordedKernelName, CutsAtTheLastMixAi) {
  const std::pair<const char*, const char*> kCases[] = {
      {"vector_add", "vector_add"},
      {"matmul_tile_1_mix_ai_aic", "matmul_tile_1"},
      {"fa_3_mix_ai_part", "fa_3"},
      {"x_mix_ai_mix_ai_b", "x_mix_ai"},
      {"_mix_ai", ""},
      {"mix_ai", "mix_ai"},
  };
  for (const auto& [symbol, name] : kCases)
    EXPECT_EQ(result_file::RecordedKernelName(symbol), name) << symbol;
}

}  // namespace
}  // namespace test
}  // namespace tuskel
