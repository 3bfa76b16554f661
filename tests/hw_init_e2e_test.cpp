// The library's unload function in real processes: its line in every process, and the
// launches that no synchronisation wrote out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/driver.h"
#include "tests/support/process.h"
#include "utils/collector_env.h"

namespace tuskel {
namespace test {
namespace {

TEST(Unload, WritesItsLineWhateverTheLevelAndWithoutACollector) {
  struct Case {
    std::vector<std::string> commands;
    const char* level;
  };
  const std::vector<Case> cases = {
      {{"devsync"}, nullptr},      // a collector, level 0
      {{"sleep 1"}, "3"},          // no entry point called: no collector ever made
      {{"launch 1 0 null"}, "3"},  // an entry point that makes no collector
  };
  for (const auto& c : cases) {
    EnvChanges changes = CollectorEnv();
    if (c.level != nullptr) changes[env::kLogLevel] = c.level;
    RunResult r = RunDriver(c.commands, changes).result;
    ASSERT_TRUE(r.Exited(0)) << Describe(r);
    EXPECT_EQ(r.err, std::string(kUnloadLine) + "\n") << c.commands[0];
  }
}

TEST(Unload, LaunchesNeverSynchronisedAreReportedAndTheirBuffersLeftAlone) {
  TempDir dir;
  const DriverRun run = RunDriver(
      {"register dev " + DemoKernels(), "fnreg h0 1 vec_add", "launch 1 5 24", "launch 1 5 24",
       "launch 1 6 24", "launch 1 6 24", "sync 6", "launch 1 8 24", "launch 1 0 24"},
      With(CollectorEnv(), {{env::kLogLevel, "1"}, {env::kDataPath, dir.path()}}));
  ASSERT_TRUE(run.result.Exited(0)) << Describe(run.result);
  const std::vector<std::string>& messages = run.log;
  ASSERT_GE(messages.size(), 2u) << run.result.err;
  EXPECT_EQ(messages[messages.size() - 2],
            "WARNING 4 recorded launches on 3 streams were never written out");
  EXPECT_EQ(messages.back(), kUnloadLine);
  // Six buffers made, the two of stream 6 released by its dump, four left to the process.
  EXPECT_EQ(run.report["device_allocs"], 6u);
  EXPECT_EQ(run.report["device_outstanding"], 4u);
  EXPECT_EQ(run.report["double_frees"], 0u);
}

}  // namespace
}  // namespace test
}  // namespace tuskel
