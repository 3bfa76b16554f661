// The kernel and launch filters of the collector, end to end: which launches the runtime
// receives extended and which as the application made them, the result files, the device
// memory the left-out launches never take, and the configuration lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/driver.h"

namespace {

using namespace tuskel::test;  // NOLINT(build/namespaces)

// The launches of every case, in order, all on stream 5. The handle launches name the
// demo's kernels matmul_tile_1_mix_ai_aic and matmul_tile_2_mix_ai_aic, recorded as
// matmul_tile_1 and matmul_tile_2; stub 9 was never registered.
const std::vector<std::string> kLaunches = {
    "launch 1 5 24",            // vec_add
    "launch_flag 2 5 24",       // softmax_fwd
    "launch_handle h1 1 5 24",  // matmul_tile_1
    "launch 1 5 24",            // vec_add
    "launch_handle h1 2 5 24",  // matmul_tile_2
    "launch 1 5 24",            // vec_add
    "launch 9 5 24",            // no name
};

std::vector<std::string> Commands() {
  std::vector<std::string> commands = {"register dev " + DemoKernels(), "fnreg h0 1 vec_add",
                                       "fnreg h0 2 softmax_fwd", "register all " + DemoKernels()};
  commands.insert(commands.end(), kLaunches.begin(), kLaunches.end());
  commands.push_back("sync 5");
  return commands;
}

// One letter per launch as the runtime received it: E extended by the collector (8 more
// bytes and a live counter buffer), P as the application made it.
std::string Received(const DriverRun& o) {
  std::string seen;
  for (const std::string& text : o.trace) {
    const TraceLine line = ParseTraceLine(text);
    if (line.function.rfind("rtKernelLaunch", 0) != 0) continue;
    if (line["argsSize"] == "32" && line["buffer"] != "none") {
      seen += 'E';
    } else if (line["argsSize"] == "24" && line["buffer"] == "none") {
      seen += 'P';
    } else {
      seen += '?';
    }
  }
  return seen;
}

// The lines about the filters' configuration, and every WARNING.
std::vector<std::string> FilterLines(const DriverRun& o) {
  std::vector<std::string> lines;
  for (const std::string& line : o.log) {
    const bool configuration = line.rfind("INFO Kernel filter", 0) == 0 ||
                               line.rfind("INFO Launch skip", 0) == 0 ||
                               line.rfind("INFO Launch count", 0) == 0;
    if (configuration || line.rfind("WARNING", 0) == 0) lines.push_back(line);
  }
  return lines;
}

const char kUnnamed[] = "WARNING Check failed: it != kernel_stub_name_map_.end()";

TEST(LaunchFiltersE2eTest, OnlyTheChosenLaunchesGetABufferAndAFile) {
  const std::string kAll[] = {"vec_add_0.bin", "softmax_fwd_1.bin",   "matmul_tile_1_2.bin",
                              "vec_add_3.bin", "matmul_tile_2_4.bin", "vec_add_5.bin"};
  const struct {
    const char* label;
    EnvChanges env;
    const char* received;
    std::vector<std::string> files;
    std::vector<std::string> lines;
  } kCases[] = {
      {"no filter: every launch as without filters, the unnamed one extended too",
       {},
       "EEEEEEE",
       {kAll[0], kAll[1], kAll[2], kAll[3], kAll[4], kAll[5]},
       {kUnnamed}},
      {"an expression found inside the name",
       {{"TUSKEL_KERNEL_FILTER", "ec_a"}},
       "EPPEPEP",
       {"vec_add_0.bin", "vec_add_1.bin", "vec_add_2.bin"},
       {"INFO Kernel filter is set to: ec_a", kUnnamed}},
      {"anchored at the name's end, which is the cut name",
       {{"TUSKEL_KERNEL_FILTER", "^matmul_tile_[0-9]+$"}},
       "PPEPEPP",
       {"matmul_tile_1_0.bin", "matmul_tile_2_1.bin"},
       {"INFO Kernel filter is set to: ^matmul_tile_[0-9]+$", kUnnamed}},
      {"an expression no name matches",
       {{"TUSKEL_KERNEL_FILTER", "_mix_ai|^add"}},
       "PPPPPPP",
       {},
       {"INFO Kernel filter is set to: _mix_ai|^add", kUnnamed}},
      {"an empty expression matches every name",
       {{"TUSKEL_KERNEL_FILTER", ""}},
       "EEEEEEE",
       {kAll[0], kAll[1], kAll[2], kAll[3], kAll[4], kAll[5]},
       {"INFO Kernel filter is set to: ", kUnnamed}},
      {"a malformed expression filters nothing",
       {{"TUSKEL_KERNEL_FILTER", "vec("}},
       "EEEEEEE",
       {kAll[0], kAll[1], kAll[2], kAll[3], kAll[4], kAll[5]},
       {"WARNING TUSKEL_KERNEL_FILTER 'vec(' is not an extended regular expression (Unmatched ( "
        "or \\(); the filter is off",
        kUnnamed}},
      {"skip 0 leaves every launch as without filters",
       {{"TUSKEL_LAUNCH_SKIP", "0"}},
       "EEEEEEE",
       {kAll[0], kAll[1], kAll[2], kAll[3], kAll[4], kAll[5]},
       {"INFO Launch skip is set to: 0", kUnnamed}},
      {"count 0",
       {{"TUSKEL_LAUNCH_COUNT", "0"}},
       "PPPPPPP",
       {},
       {"INFO Launch count is set to: 0", kUnnamed}},
      {"skip and count inside the launches",
       {{"TUSKEL_LAUNCH_SKIP", "2"}, {"TUSKEL_LAUNCH_COUNT", "2"}},
       "PPEEPPP",
       {"matmul_tile_1_0.bin", "vec_add_1.bin"},
       {"INFO Launch skip is set to: 2", "INFO Launch count is set to: 2", kUnnamed}},
      {"a count past the last launch",
       {{"TUSKEL_LAUNCH_SKIP", "5"}, {"TUSKEL_LAUNCH_COUNT", "4294967295"}},
       "PPPPPEP",
       {"vec_add_0.bin"},
       {"INFO Launch skip is set to: 5", "INFO Launch count is set to: 4294967295", kUnnamed}},
      {"a skip past the last launch",
       {{"TUSKEL_LAUNCH_SKIP", "6"}},
       "PPPPPPP",
       {},
       {"INFO Launch skip is set to: 6", kUnnamed}},
      {"skip and count count only the launches the kernel filter lets pass",
       {{"TUSKEL_KERNEL_FILTER", "^vec_add$"},
        {"TUSKEL_LAUNCH_SKIP", "1"},
        {"TUSKEL_LAUNCH_COUNT", "1"}},
       "PPPEPPP",
       {"vec_add_0.bin"},
       {"INFO Kernel filter is set to: ^vec_add$", "INFO Launch skip is set to: 1",
        "INFO Launch count is set to: 1", kUnnamed}},
      {"malformed numbers filter nothing",
       {{"TUSKEL_LAUNCH_SKIP", "-1"}, {"TUSKEL_LAUNCH_COUNT", "4294967296"}},
       "EEEEEEE",
       {kAll[0], kAll[1], kAll[2], kAll[3], kAll[4], kAll[5]},
       {"WARNING TUSKEL_LAUNCH_SKIP '-1' is not a non-negative decimal number up to 4294967295; "
        "the filter is off",
        "WARNING TUSKEL_LAUNCH_COUNT '4294967296' is not a non-negative decimal number up to "
        "4294967295; the filter is off",
        kUnnamed}},
      {"junk after the digits is malformed too",
       {{"TUSKEL_LAUNCH_COUNT", "3 "}, {"TUSKEL_LAUNCH_SKIP", "1"}},
       "PEEEEEP",
       {"softmax_fwd_0.bin", "matmul_tile_1_1.bin", "vec_add_2.bin", "matmul_tile_2_3.bin",
        "vec_add_4.bin"},
       {"INFO Launch skip is set to: 1",
        "WARNING TUSKEL_LAUNCH_COUNT '3 ' is not a non-negative decimal number up to "
        "4294967295; the filter is off",
        kUnnamed}},
  };
  const std::vector<std::string> commands = Commands();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    Scenario s;
    EnvChanges env = c.env;
    env["TUSKEL_LOG_LEVEL"] = "2";
    const DriverRun o = s.Drive(commands, env);
    ASSERT_EQ(o.out.size(), commands.size());
    // The application's results are those of a run without filters.
    for (size_t i = 0; i < kLaunches.size(); ++i) {
      const std::string& line = o.out[4 + i];
      EXPECT_THAT(line, testing::HasSubstr(" rc=0 "));
      EXPECT_THAT(line, testing::Not(testing::HasSubstr("intact=0")));
      EXPECT_THAT(line, testing::Not(testing::HasSubstr("restored=0")));
    }
    EXPECT_EQ(Received(o), c.received);
    std::vector<std::string> files = c.files;
    std::sort(files.begin(), files.end());
    EXPECT_EQ(ResultFiles(s.data_path()), files);
    EXPECT_EQ(FilterLines(o), c.lines);
    // A launch left out never took device memory; every buffer taken was given back.
    const auto extended = static_cast<uint64_t>(
        std::count(c.received, c.received + std::char_traits<char>::length(c.received), 'E'));
    EXPECT_EQ(o.report["device_allocs"], extended);
    ExpectCleanAccounting(o.report);
  }
}

// Threads launching at once share one count: exactly the launches after the skipped ones
// and up to the count get a buffer and a file, under the launch numbers 0 to count - 1.
TEST(LaunchFiltersE2eTest, ConcurrentLaunchesShareTheSkipAndTheCount) {
  Scenario s;
  const DriverRun o =
      s.Drive(Concat(NamedStubs(), {"concurrent 6 30 1 7"}), {{"TUSKEL_LOG_LEVEL", "1"},
                                                              {"TUSKEL_SIM_CHEAP_DEVICE", "1"},
                                                              {"TUSKEL_LAUNCH_SKIP", "40"},
                                                              {"TUSKEL_LAUNCH_COUNT", "100"}});
  ASSERT_EQ(o.out.size(), 3u);
  EXPECT_EQ(o.out[2], "concurrent launches=180 errors=0");
  std::vector<std::string> expected;
  for (int i = 0; i < 100; ++i) expected.push_back("vec_add_" + std::to_string(i) + ".bin");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ResultFiles(s.data_path()), expected);
  EXPECT_EQ(o.report["device_allocs"], 100u);
  EXPECT_EQ(o.report["counter_launches"], 100u);
  // The six threads' dumps run side by side, each staging one buffer at a time.
  ExpectCleanAccounting(o.report, 0, 6);
}

// A launch the filters leave out adds no line below DEBUG; at DEBUG it says why.
TEST(LaunchFiltersE2eTest, ALeftOutLaunchIsNamedAtDebugLevel) {
  Scenario s;
  const DriverRun o = s.Drive(Concat(NamedStubs(), {"launch 1 5 24", "launch 1 5 24", "sync 5"}),
                              {{"TUSKEL_LAUNCH_COUNT", "1"}});
  EXPECT_EQ(Received(o), "EP");
  EXPECT_EQ(o.LogStartingWith("DEBUG Launch of"),
            std::vector<std::string>{"DEBUG Launch of vec_add was left out by the launch filters"});
  EXPECT_EQ(ResultFiles(s.data_path()), std::vector<std::string>{"vec_add_0.bin"});
  ExpectCleanAccounting(o.report);
}

}  // namespace
