// Result file names as the collector writes them and the tools read them back, and the
// kernel names under which launches are recorded.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "utils/result_file.h"

namespace tuskel {
namespace test {
namespace {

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
    if (!name) continue;
    EXPECT_EQ(name->kernel, c.kernel) << c.file;
    EXPECT_EQ(name->launch, c.launch) << c.file;
  }
}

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
