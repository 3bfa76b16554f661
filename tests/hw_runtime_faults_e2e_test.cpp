// The entry points when collector work fails inside them: every allocation the collector
// makes throws in turn, or ends the calling thread, in a real process over the simulated
// runtime (the throwing operator new is a shim preloaded ahead of the collector).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/driver.h"
#include "tests/support/process.h"
#include "utils/collector_env.h"

namespace tuskel {
namespace test {
namespace {

// The WARNING messages of a run, addresses blanked out.
std::set<std::string> Warnings(const std::vector<std::string>& log) {
  static const std::regex address("0x[0-9a-f]+");
  std::set<std::string> warnings;
  for (const auto& message : log) {
    if (message.rfind("WARNING ", 0) == 0)
      warnings.insert(std::regex_replace(message, address, "0x"));
  }
  return warnings;
}

// The collector preloaded behind the shim that makes its allocation number `at` fail
// (0: none), counting them into `counts`.
EnvChanges ThrowingEnv(EnvChanges changes, long at, const std::string& counts) {
  EnvChanges env = With(CollectorEnv(), changes);
  env["TUSKEL_TEST_THROW_AT"] = std::to_string(at);
  env["TUSKEL_TEST_THROW_REPORT"] = counts;
  env["LD_PRELOAD"] = std::string(TUSKEL_THROW_SHIM) + ":" + CollectorLibrary();
  return env;
}

// The number of allocations the shim counted in the run that wrote `counts`.
long CountedAllocations(const std::string& counts) {
  std::smatch m;
  const std::string text = ReadFileText(counts);
  if (!std::regex_match(text, m, std::regex("counted=(\\d+) thrown=0\n"))) {
    ADD_FAILURE() << "the shim's count: " << text;
    return 0;
  }
  return std::stol(m[1].str());
}

// The allocations are tried in shards that ctest runs side by side: shard k takes
// allocations k + 1, k + 1 + kShards, ... of the same run.
constexpr int kShards = 8;

class AllocationFaults : public testing::TestWithParam<int> {};

// Every allocation that collector work makes, one at a time, throws std::bad_alloc: the
// application still runs to its end, each call gets what the runtime returned, the
// runtime sees every call exactly once and its accounting stays clean.
TEST_P(AllocationFaults, ExceptionsOfCollectorWorkNeverReachTheApplication) {
  const int shard = GetParam();
  if (PreloadValue() != CollectorLibrary()) {
    GTEST_SKIP() << "the sanitizer runtime's operator new comes before the shim";
  }
  TempDir dir;
  const std::string kernels = DemoKernels();
  // The last devsync takes what a dump given up left behind.
  const std::vector<std::string> commands = {"register all " + kernels,
                                             "register dev " + kernels,
                                             "fnreg h1 1 vec_add",
                                             "launch 1 7 24",
                                             "launch_flag 1 7 24",
                                             "launch_handle h0 1 8 24",
                                             "sync 7",
                                             "sync_timeout 8 10",
                                             "launch 1 9 16",
                                             "devsync",
                                             "unregister h0",
                                             "unregister h1",
                                             "devsync"};
  const std::string counts = dir.path() + "/throws";
  auto run = [&](long at) {
    return RunDriver(commands, ThrowingEnv({{env::kLogLevel, "1"},
                                            {env::kDataPath, dir.path() + "/data"},
                                            {env::kToolType, env::kToolPoc},
                                            {env::kBoltPath, StandInDir() + "/llvm-bolt"}},
                                           at, counts));
  };
  // Result lines without the addresses, which differ from run to run.
  auto results = [](const std::string& out) {
    static const std::regex address(R"((ptr|stub)=0x[0-9a-f]+)");
    return std::regex_replace(out, address, "$1=");
  };

  const DriverRun baseline = run(0);
  ASSERT_TRUE(baseline.result.Exited(0)) << Describe(baseline.result);
  const long allocations = CountedAllocations(counts);
  ASSERT_GT(allocations, 20) << "the collector's allocations are not seen";
  const std::set<std::string> baseline_warnings = Warnings(baseline.log);
  EXPECT_EQ(baseline.report["launches"], 4u);

  for (long at = 1 + shard; at <= allocations; at += kShards) {
    const DriverRun r = run(at);
    ASSERT_TRUE(r.result.Exited(0)) << "allocation " << at << "\n" << Describe(r.result);
    EXPECT_EQ(results(r.result.out), results(baseline.result.out)) << "allocation " << at;
    EXPECT_THAT(ReadFileText(counts), ::testing::EndsWith(" thrown=1\n")) << "allocation " << at;
    // What was given up is reported: a WARNING that the run without the fault lacks.
    // The first allocation is the collector object itself, made before the level is
    // read, so its line is judged against level 0 and not written.
    if (at > 1) {
      std::set<std::string> added = Warnings(r.log);
      for (const auto& line : baseline_warnings) added.erase(line);
      EXPECT_FALSE(added.empty()) << "allocation " << at << "\n" << r.result.err;
    }
    EXPECT_EQ(r.report["launches"], baseline.report["launches"]) << "allocation " << at;
    EXPECT_EQ(r.report["registrations"], baseline.report["registrations"]) << "allocation " << at;
    EXPECT_EQ(r.report["double_frees"], 0u) << "allocation " << at;
    EXPECT_EQ(r.report["unknown_frees"], 0u) << "allocation " << at;
    EXPECT_EQ(r.report["invalid_device_accesses"], 0u) << "allocation " << at;
    // Every buffer is released: a launch whose recording was given up goes out plain.
    EXPECT_EQ(r.report["device_outstanding"], 0u) << "allocation " << at;
  }
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, AllocationFaults, testing::Range(0, kShards));

// A thread that ends inside collector work (cancelled at one of its cancellation points,
// or leaving with pthread_exit) unwinds through the entry point like through any C++
// frame: the process is not aborted and whatever the collector held is given back.
TEST(EntryPoints, ThreadEndingInsideCollectorWorkIsNotStopped) {
  if (PreloadValue() != CollectorLibrary()) {
    GTEST_SKIP() << "the sanitizer runtime's operator new comes before the shim";
  }
  TempDir dir;
  const std::vector<std::string> commands = {"register dev " + DemoKernels(),
                                             "fnreg h0 1 vec_add",
                                             "launch 1 7 24",
                                             "launch_flag 1 8 24",
                                             "sync 7",
                                             "devsync",
                                             "unregister h0"};
  const std::string counts = dir.path() + "/exits";
  auto run = [&](long at) {
    // Each run writes the shim's count anew at its exit; none may be read from the last.
    std::remove(counts.c_str());
    EnvChanges env =
        ThrowingEnv({{env::kLogLevel, "1"}, {env::kDataPath, dir.path() + "/data"}}, at, counts);
    env["TUSKEL_TEST_THROW_KIND"] = "exit";
    return RunDriver(commands, env);
  };
  const DriverRun baseline = run(0);
  ASSERT_TRUE(baseline.result.Exited(0)) << Describe(baseline.result);
  const long allocations = CountedAllocations(counts);
  ASSERT_GT(allocations, 5) << "the collector's allocations are not seen";

  for (long at = 1; at <= allocations; ++at) {
    const DriverRun r = run(at);
    // The driver's main thread ended early; the process then exits with status 0.
    ASSERT_TRUE(r.result.Exited(0)) << "allocation " << at << "\n" << Describe(r.result);
    EXPECT_THAT(ReadFileText(counts), ::testing::EndsWith(" thrown=1\n")) << "allocation " << at;
    EXPECT_LT(r.out.size(), commands.size()) << "allocation " << at;
    EXPECT_EQ(r.report["double_frees"], 0u) << "allocation " << at;
    EXPECT_EQ(r.report["unknown_frees"], 0u) << "allocation " << at;
    EXPECT_EQ(r.report["host_outstanding"], 0u) << "allocation " << at;
  }
}

}  // namespace
}  // namespace test
}  // namespace tuskel
