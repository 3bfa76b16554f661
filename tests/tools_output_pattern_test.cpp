// The pieces of the tuskel command that need no process: output patterns, result file
// names and the kernel names the collector records.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tools/output_pattern.h"
#include "utils/result_file.h"

namespace tuskel {
namespace cli {
namespace {

PatternContext Context() {
  static const std::map<std::string, std::string> env = {
      {"RANK", "3"}, {"EMPTY", ""}, {"JOB", "j%p"}};
  PatternContext context;
  context.pid = 4242;
  context.host = "node7";
  context.lookup = [](const std::string& name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  return context;
}

TEST(OutputPattern, ExpandsEverySequence) {
  const struct {
    const char* pattern;
    const char* expanded;
  } kCases[] = {
      {"out", "out"},
      {"run-%p", "run-4242"},
      {"%h-%p", "node7-4242"},
      {"run/%q{RANK}/data", "run/3/data"},
      {"r%q{EMPTY}x", "rx"},
      {"%q{JOB}", "j%p"},  // a value is not expanded again
      {"100%%", "100%"},
      {"%%p", "%p"},
      {"%q{RANK}%q{RANK}", "33"},
  };
  for (const auto& c : kCases) {
    std::string out, error;
    EXPECT_TRUE(ExpandOutputPattern(c.pattern, Context(), &out, &error)) << c.pattern << error;
    EXPECT_EQ(out, c.expanded) << c.pattern;
  }
}

TEST(OutputPattern, RejectsUnsetVariablesAndUnknownSequences) {
  const struct {
    const char* pattern;
    const char* message_part;
  } kCases[] = {
      {"run/%q{SLURM_PROCID}", "SLURM_PROCID is not set"},
      {"%q{}", "needs the name"},
      {"%q{RANK", "{NAME}"},
      {"%qRANK", "{NAME}"},
      {"run-%", "at the end"},
      {"run-%x", "'%x'"},
      {"", "empty"},
  };
  for (const auto& c : kCases) {
    std::string out = "untouched", error;
    EXPECT_FALSE(ExpandOutputPattern(c.pattern, Context(), &out, &error)) << c.pattern;
    EXPECT_NE(error.find(c.message_part), std::string::npos) << c.pattern << ": " << error;
    EXPECT_EQ(out, "untouched") << c.pattern;
  }
}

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
}  // namespace cli
}  // namespace tuskel
