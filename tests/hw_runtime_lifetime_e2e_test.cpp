// The collector's life around the application's own: the process ending while other
// threads still launch and synchronise or are inside an entry point, entry points called
// by another library's teardown after the collector's unload, children forked from a
// process that has a collector, and an application's own fork handlers that call the
// runtime. Real processes: the driver (or the lifecycle application) under the preloaded
// collector over the simulated runtime.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/driver.h"
#include "tests/support/process.h"
#include "tests/support/sim.h"
#include "utils/collector_env.h"

namespace tuskel {
namespace test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The collector and, behind it, the library whose destructor calls entry points.
EnvChanges WithTeardownLibrary(EnvChanges env) {
  env["LD_PRELOAD"] = PreloadValue() + ":" + TUSKEL_TEARDOWN_LIBRARY;
  return env;
}

size_t Count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// ---------------------------------------------------------------------------------
// Unload

// 32 threads launch and synchronise, round after round, while the main thread ends the
// process; half of the runs also have a slow teardown library behind the collector, so
// the threads go on for a while after the unload. The dumps copy every buffer but cannot
// write files (the data path lies under a regular file), so nothing piles up on disk.
TEST(Unload, ThreadsStillWorkingAtExitNeverTouchTheDeletedCollector) {
  TempDir dir;
  const std::string blocker = dir.path() + "/not-a-directory";
  std::ofstream(blocker) << "x";
  constexpr int kRuns = 24;
  int failures = 0;
  std::string first_failure;
  for (int run = 0; run < kRuns; ++run) {
    EnvChanges env = CollectorEnv();
    if (run % 2 == 1) {
      env = WithTeardownLibrary(env);
      env["TUSKEL_TEST_TEARDOWN_SLEEP_MS"] = "30";
    }
    env[env::kDataPath] = blocker + "/results";
    env[kSimCheapDevice] = "1";
    // A leak check at exit, while the other threads still run, can deadlock with a
    // report that one of them raises; leaks are not what this test looks at.
    env["ASAN_OPTIONS"] = "detect_leaks=0";
    const RunResult r =
        RunDriver({"register dev " + DemoKernels(), "fnreg h0 1 vec_add", "exit_race 32 1 2 4"},
                  env)
            .result;
    const bool clean = r.Exited(0) && r.err.find("Sanitizer") == std::string::npos &&
                       r.err.find("runtime error") == std::string::npos &&
                       r.out.find("exit_race threads=32 ") != std::string::npos &&
                       r.err.find(kUnloadLine) != std::string::npos;
    if (!clean && failures++ == 0)
      first_failure = "run " + std::to_string(run) + ": " + Describe(r);
  }
  EXPECT_EQ(failures, 0) << "of " << kRuns << " runs; the first:\n" << first_failure;
}

// Entry points called after the unload (by a library whose destructor runs after the
// collector's) call the real function once and do no collector work: no new collector
// reads the configuration, the binary goes to the runtime uninstrumented, the launch
// without an extra argument, and the synchronisations write no file.
TEST(Unload, EntryPointsCalledAfterItGoAlongTheirPlainPath) {
  TempDir dir;
  const std::string data = dir.path() + "/data";
  EnvChanges env = WithTeardownLibrary(InstrumentingEnv(data));
  env["TUSKEL_TEST_TEARDOWN_BINARY"] = DemoKernels();
  DriverOptions traced;
  traced.trace = Trace::kOn;
  const DriverRun run = RunDriver(
      {"register dev " + DemoKernels(), "fnreg h0 1 vec_add", "launch 1 5 24"}, env, traced);
  const RunResult& r = run.result;
  ASSERT_TRUE(r.Exited(0)) << Describe(r);

  const std::vector<std::string>& messages = run.log;
  const auto unload = std::find(messages.begin(), messages.end(), kUnloadLine);
  ASSERT_NE(unload, messages.end()) << r.err;
  ASSERT_NE(unload, messages.begin());
  EXPECT_EQ(*(unload - 1), "WARNING 1 recorded launches on 1 streams were never written out");
  EXPECT_THAT(std::vector<std::string>(unload + 1, messages.end()),
              ElementsAreArray({
                  "INFO rtRegisterAllKernel called",
                  "INFO rtFunctionRegister called",
                  "teardown register rc=0 fnreg rc=0",
                  "INFO rtKernelLaunch called",
                  "INFO rtStreamSynchronize called",
                  "INFO rtDeviceSynchronize called",
                  "teardown launch rc=0 sync rc=0 devsync rc=0",
                  "INFO rtDevBinaryUnRegister called",
                  "teardown unregister rc=0",
              }));
  EXPECT_EQ(Count(messages, "DEBUG HwCollector debug logging is enabled"), 1u);

  const std::vector<TraceLine> registrations = run.Calls("rtRegisterAllKernel");
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0]["instrumented"], "0");
  EXPECT_EQ(registrations[0]["length"], std::to_string(fs::file_size(DemoKernels())));
  const std::vector<TraceLine> launches = run.Calls("rtKernelLaunch");
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_EQ(launches[1]["stream"], "0x4d");
  EXPECT_EQ(launches[1]["argsSize"], "16");
  EXPECT_EQ(launches[1]["buffer"], "none");
  EXPECT_TRUE(ResultFiles(data).empty());
}

// The process ends while a thread is inside an entry point (a synchronisation that the
// runtime holds until the end) and a launch was never synchronised: the unload leaves the
// collector to that thread, whose return deletes it and tells of the launch, once.
TEST(Unload, ThreadInsideAnEntryPointDeletesTheCollectorOnItsWayOut) {
  EnvChanges env =
      With(CollectorEnv(), {{env::kLogLevel, "1"}, {"TUSKEL_TEST_RUNTIME_QUIRK", "hold-sync"}});
  env["LD_PRELOAD"] = PreloadValue() + ":" + TUSKEL_QUIRKY_RUNTIME_SHIM;
  DriverOptions options;
  options.program = TUSKEL_LIFECYCLE_APP;
  const DriverRun run = RunDriver({"exit-inside-entry-point", DemoKernels()}, env, options);
  ASSERT_TRUE(run.result.Exited(0)) << Describe(run.result);
  EXPECT_THAT(run.out, ElementsAreArray({"register rc=0", "fnreg rc=0", "launch rc=0", "wait rc=0",
                                         "held sync rc=0"}));
  const std::string never_written =
      "WARNING 1 recorded launches on 1 streams were never written out";
  EXPECT_EQ(Count(run.log, never_written), 1u) << run.result.err;
  EXPECT_THAT(std::vector<std::string>(run.log.end() - 2, run.log.end()),
              ElementsAre(kUnloadLine, never_written));
}

// ---------------------------------------------------------------------------------
// fork

// The application installs fork handlers that call the runtime before its first runtime
// call, so before the collector exists: its prepare handler synchronises the device (and
// writes the launch out), or its child handler registers a binary. fork returns in the
// parent and the child, and the handlers' calls reach the runtime.
TEST(Fork, ApplicationsOwnHandlersThatCallTheRuntimeLetForkReturn) {
  struct Case {
    const char* mode;
    std::vector<std::string> out;
    const char* call;  // the handler's, which the runtime must see once
    std::vector<std::string> results;
  };
  const std::vector<Case> cases = {
      {"atfork-prepare-sync",
       {"register rc=0", "fnreg rc=0", "launch rc=0", "prepare devsync rc=0", "child fork returned",
        "parent fork returned child=exit:0"},
       "rtDeviceSynchronize",
       {"vec_add_0.bin"}},
      {"atfork-child-register",
       {"register rc=0", "fnreg rc=0", "child handler register rc=0 handle_set=1",
        "child fork returned", "parent fork returned child=exit:0"},
       "rtDevBinaryRegister",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    const std::string data = dir.path() + "/data";
    DriverOptions options;
    options.program = TUSKEL_LIFECYCLE_APP;
    options.trace = Trace::kOn;
    const DriverRun run = RunDriver({c.mode, DemoKernels()}, InstrumentingEnv(data), options);
    if (!run.result.Exited(0)) {
      ADD_FAILURE() << Describe(run.result);
      continue;
    }
    EXPECT_EQ(run.out, c.out) << run.result.err;
    const std::vector<TraceLine> calls = run.Calls(c.call);
    ASSERT_EQ(calls.size(), 1u) << run.result.err;
    EXPECT_EQ(calls[0]["rc"], "0");
    EXPECT_EQ(Count(run.log, std::string("INFO ") + c.call + " called"), 1u);
    EXPECT_EQ(ResultFiles(data), c.results);
  }
}

// A child that launches and exits without synchronising: its collector is deleted at its
// exit as any other and tells of the launch it never wrote out; the parent, which has no
// launch left, tells of none.
TEST(Fork, ChildThatExitsWithoutSynchronisingTellsOfItsLaunch) {
  const DriverRun run =
      RunDriver({"register dev " + DemoKernels(), "fnreg h0 1 vec_add", "fork launch 1 6 24"},
                With(CollectorEnv(), {{env::kLogLevel, "1"}}));
  ASSERT_TRUE(run.result.Exited(0)) << Describe(run.result);
  EXPECT_THAT(run.out, ElementsAre(HasSubstr("register rc=0"), HasSubstr("fnreg rc=0"),
                                   "child launch rc=0 args_intact=1", "fork child=exit:0"));
  EXPECT_EQ(Count(run.log, "WARNING 1 recorded launches on 1 streams were never written out"), 1u)
      << run.result.err;
  EXPECT_EQ(Count(run.log, kUnloadLine), 2u) << run.result.err;
}

// A thread forks while another one dumps eight launches under the collector's lock; the
// child must not inherit that lock held: it launches, synchronises and exits.
TEST(Fork, ChildForkedDuringADumpLaunchesSynchronisesAndExits) {
  TempDir dir;
  std::vector<std::string> commands = {"register dev " + DemoKernels(), "fnreg h0 1 vec_add"};
  for (int i = 0; i < 8; ++i) commands.push_back("launch 1 5 24");
  commands.push_back("fork_during_sync 5 " + dir.path() + " launch 1 6 24;sync 6");
  EnvChanges env = CollectorEnv();
  env[env::kDataPath] = dir.path();
  // What the synchronising thread holds on its stack at the fork (its dump's path, for
  // one) has no owner in the child, which lacks that thread: a leak check there would
  // report it.
  env["ASAN_OPTIONS"] = "detect_leaks=0";
  const RunResult r = RunDriver(commands, env).result;
  ASSERT_TRUE(r.Exited(0)) << Describe(r);
  const std::vector<std::string> out = SplitLines(r.out);
  ASSERT_EQ(out.size(), commands.size() + 2) << r.out;
  EXPECT_THAT(std::vector<std::string>(out.end() - 3, out.end()),
              ElementsAreArray({"child launch rc=0 args_intact=1", "child sync rc=0",
                                "fork_during_sync rc=0 in_sync=1 child=exit:0"}));
  // The parent's eight and the child's one, which goes on from the parent's numbers.
  std::vector<std::string> expected;
  for (int i = 0; i <= 8; ++i) expected.push_back("vec_add_" + std::to_string(i) + ".bin");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ResultFiles(dir.path()), expected);
}

// The launches recorded before a fork belong to the parent: the child's synchronisations
// neither write nor release them, and the parent's own synchronisation writes them once.
TEST(Fork, ChildStartsWithoutTheParentsRecordedLaunches) {
  TempDir dir;
  const std::string data = dir.path() + "/data";
  fs::create_directory(data);
  DriverOptions traced;
  traced.trace = Trace::kOn;
  const DriverRun run =
      RunDriver({"register dev " + DemoKernels(), "fnreg h0 1 vec_add", "launch 1 5 24",
                 "launch 1 7 24", "fork sync 5;devsync;launch 1 6 24;sync 6", "sync 5", "sync 7"},
                With(CollectorEnv(), {{env::kLogLevel, "3"}, {env::kDataPath, data}}), traced);
  const RunResult& r = run.result;
  ASSERT_TRUE(r.Exited(0)) << Describe(r);
  EXPECT_THAT(
      SplitLines(r.out),
      ElementsAre(HasSubstr("register rc=0"), HasSubstr("fnreg rc=0"), "launch rc=0 args_intact=1",
                  "launch rc=0 args_intact=1", "child sync rc=0", "child devsync rc=0",
                  "child launch rc=0 args_intact=1", "child sync rc=0", "fork child=exit:0",
                  "sync rc=0", "sync rc=0"));

  const std::vector<std::string>& messages = run.log;
  for (const char* name : {"vec_add_0", "vec_add_1", "vec_add_2"}) {
    EXPECT_EQ(
        Count(messages, "DEBUG Dumped 16777216 bytes buffer to " + data + "/" + name + ".bin"), 1u)
        << name << "\n"
        << r.err;
  }
  // Each buffer is released once: the parent's two by the parent, the child's by the child.
  const std::vector<TraceLine> launches = run.Calls("rtKernelLaunch");
  const std::vector<TraceLine> frees = run.Calls("rtFree");
  ASSERT_EQ(launches.size(), 3u);
  for (const TraceLine& launch : launches) {
    const std::string buffer = launch["buffer"];
    EXPECT_EQ(std::count_if(frees.begin(), frees.end(),
                            [&](const TraceLine& free) { return free["ptr"] == buffer; }),
              1)
        << buffer;
  }
  EXPECT_THAT(ResultFiles(data),
              ElementsAreArray({"vec_add_0.bin", "vec_add_1.bin", "vec_add_2.bin"}));
}

}  // namespace
}  // namespace test
}  // namespace tuskel
