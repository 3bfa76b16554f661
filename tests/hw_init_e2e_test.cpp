// The library's unload function in real processes: its line in every process, and the
// launches that no synchronisation wrote out.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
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

// An application whose standard error is a pipe that nobody reads any more, and that
// writes nothing there itself: the lines of the collector (at level 0 the unload line,
// and the line of a data directory that cannot be made) fail without ending it by
// SIGPIPE, and it runs to its end with its own status.
TEST(Unload, StandardErrorPipeWithoutReaderNeverEndsTheApplication) {
  TempDir dir;
  const std::string blocker = dir.path() + "/not-a-directory";
  std::ofstream(blocker) << "x";
  // The reader of the driver's standard error exits at once; the driver's lines and its
  // status come back on standard output.
  const std::string script =
      "exec 3>&1; { LD_PRELOAD=\"$TUSKEL_TEST_PRELOAD\" \"$@\" 2>&1 >&3 3>&-; "
      "echo \"status $?\" >&3; } | true";
  const std::vector<std::string> commands = {"sleep 300", "register dev " + DemoKernels(),
                                             "fnreg h0 1 vec_add", "launch 1 5 24", "sync 5"};
  const struct {
    const char* level;
    std::string data_path;
  } cases[] = {{"0", dir.path()}, {"3", dir.path()}, {"0", blocker + "/results"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.level) + " " + c.data_path);
    EnvChanges env = With(CollectorEnv(), {{env::kLogLevel, c.level},
                                           {env::kDataPath, c.data_path},
                                           {env::kBoltPath, StandInDir() + "/llvm-bolt"},
                                           {env::kToolType, env::kToolPoc}});
    env["TUSKEL_TEST_PRELOAD"] = env["LD_PRELOAD"];
    env["LD_PRELOAD"] = std::nullopt;
    std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh", BinPath("tuskel-rtdriver")};
    argv.insert(argv.end(), commands.begin(), commands.end());
    // The default disposition, as an application has it (Run ignores SIGPIPE in this
    // process once it has started a child, and children inherit that).
    signal(SIGPIPE, SIG_DFL);
    const RunResult r = test::Run(argv, {env, "", ""});
    ASSERT_TRUE(r.Exited(0)) << Describe(r);
    const std::vector<std::string> lines = SplitLines(r.out);
    ASSERT_EQ(lines.size(), commands.size() + 1) << r.out;
    EXPECT_EQ(lines[3], "launch rc=0 args_intact=1");
    EXPECT_EQ(lines[4], "sync rc=0");
    EXPECT_EQ(lines.back(), "status 0");
  }
}

}  // namespace
}  // namespace test
}  // namespace tuskel
