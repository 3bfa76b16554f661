// Registration when the runtime or the application gets in the way: an unregistration
// that the runtime refuses, a runtime that gives out one handle for identical binaries or
// answers success with a null handle, and an application that ignores SIGCHLD, so that
// the outcome of the instrumentation's commands cannot be known. Real processes: the
// driver under the preloaded collector over the simulated runtime (with a runtime shim
// between them where the simulated one lacks the behaviour), the stand-ins on PATH.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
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
using ::testing::ElementsAreArray;

DriverRun Drive(const TempDir& dir, const std::vector<std::string>& commands,
                const EnvChanges& changes) {
  DriverOptions traced;
  traced.trace = Trace::kOn;
  return RunDriver(commands, With(InstrumentingEnv(dir.path() + "/data"), changes), traced);
}

// The runtime's trace as one text.
std::string TraceText(const DriverRun& run) {
  std::string text;
  for (const std::string& line : run.trace) text += line + "\n";
  return text;
}

// The messages that contain any of the texts, in order.
std::vector<std::string> Containing(const std::vector<std::string>& log,
                                    const std::vector<std::string>& texts) {
  std::vector<std::string> found;
  for (const auto& line : log) {
    for (const auto& text : texts) {
      if (line.find(text) != std::string::npos) {
        found.push_back(line);
        break;
      }
    }
  }
  return found;
}

// ---------------------------------------------------------------------------------
// Unregistration refused by the runtime

// The runtime still holds the instrumented binary after a failed unregistration: the
// collector keeps it for its handle, so a launch through the handle finds it intact,
// and the next, successful unregistration releases it.
TEST(Unregistration, RefusedByTheRuntimeKeepsTheInstrumentedBinary) {
  TempDir dir;
  const DriverRun run = Drive(dir,
                              {"register all " + DemoKernels(), "unregister h0",
                               "launch_handle h0 1 5 24", "unregister h0", "unregister h0"},
                              {{kSimFail, "rtDevBinaryUnRegister:1:107099"}});
  ASSERT_TRUE(run.result.Exited(0)) << Describe(run.result);
  EXPECT_THAT(
      SplitLines(run.result.out),
      ElementsAreArray({"register rc=0 handle=h0 ptr=0x51000100 intact=1", "unregister rc=107099",
                        "launch_handle rc=0 record_restored=1 args_intact=1", "unregister rc=0",
                        "unregister rc=107001"}));
  EXPECT_THAT(
      Containing(run.log, {"Instrumented binary", "Binary unregister"}),
      ElementsAreArray({"DEBUG Instrumented binary added to the map for handle 0x51000100",
                        "WARNING Binary unregister is failed with error 107099",
                        "DEBUG Instrumented binary removed from the map by handle 0x51000100",
                        "WARNING Instrumented binary was not found for handle 0x51000100",
                        "WARNING Binary unregister is failed with error 107001"}));
  EXPECT_NE(TraceText(run).find("rtKernelLaunchWithHandleV2 rc=0 "), std::string::npos)
      << TraceText(run);
  EXPECT_NE(TraceText(run).find(" binary_intact=1"), std::string::npos) << TraceText(run);
  EXPECT_EQ(TraceText(run).find(" binary_intact=0"), std::string::npos) << TraceText(run);
  EXPECT_EQ(run.report["changed_binaries"], 0u);
  EXPECT_EQ(run.report["binaries_outstanding"], 0u);
}

// ---------------------------------------------------------------------------------
// A runtime of other habits, through a shim behind the collector

EnvChanges QuirkyRuntime(const char* quirk) {
  return {{"LD_PRELOAD", PreloadValue() + ":" + TUSKEL_QUIRKY_RUNTIME_SHIM},
          {"TUSKEL_TEST_RUNTIME_QUIRK", quirk}};
}

// The runtime gives out one handle for identical bytes and counts the registrations: the
// instrumented binary it reads stays alive until the handle's last unregistration, which
// releases it. A record released too early shows as a changed binary at a launch, and as
// a use after free under the address sanitizer.
TEST(SharedHandles, TheInstrumentedBinaryLivesUntilTheLastUnregistration) {
  TempDir dir;
  const std::string reg = "register all " + DemoKernels();
  const DriverRun run =
      Drive(dir,
            {reg, reg, "launch_handle h0 1 5 24", "unregister h0", "launch_handle h1 1 5 24",
             "sync 5", "unregister h1", "unregister h1"},
            QuirkyRuntime("shared-handles"));
  ASSERT_TRUE(run.result.Exited(0)) << Describe(run.result);
  EXPECT_THAT(
      SplitLines(run.result.out),
      ElementsAreArray({"register rc=0 handle=h0 ptr=0x51000100 intact=1",
                        "register rc=0 handle=h1 ptr=0x51000100 intact=1",
                        "launch_handle rc=0 record_restored=1 args_intact=1", "unregister rc=0",
                        "launch_handle rc=0 record_restored=1 args_intact=1", "sync rc=0",
                        "unregister rc=0", "unregister rc=107001"}));
  EXPECT_THAT(
      Containing(run.log, {"Instrumented binary", "Binary unregister"}),
      ElementsAreArray({"DEBUG Instrumented binary added to the map for handle 0x51000100",
                        "DEBUG Instrumented binary added to the map for handle 0x51000100",
                        "DEBUG Instrumented binary kept for handle 0x51000100 until its last "
                        "unregistration",
                        "DEBUG Instrumented binary removed from the map by handle 0x51000100",
                        "WARNING Instrumented binary was not found for handle 0x51000100",
                        "WARNING Binary unregister is failed with error 107001"}));
  const std::vector<TraceLine> launches = run.Calls("rtKernelLaunchWithHandleV2");
  ASSERT_EQ(launches.size(), 2u) << TraceText(run);
  for (const TraceLine& launch : launches) EXPECT_EQ(launch["binary_intact"], "1");
  EXPECT_EQ(run.report["registrations"], 1u);
  EXPECT_EQ(run.report["changed_binaries"], 0u);
  EXPECT_EQ(run.report["binaries_outstanding"], 0u);
  EXPECT_EQ(ResultFiles(dir.path() + "/data").size(), 2u);
}

// The runtime answers both registrations with success and a null handle: the answer goes
// back unchanged, a WARNING names the entry point, and nothing is kept for the handle or
// named after it.
TEST(NullHandle, SuccessWithoutAHandleIsReturnedAndNothingRecorded) {
  TempDir dir;
  const DriverRun run =
      Drive(dir, {"register dev " + DemoKernels(), "register all " + DemoKernels()},
            QuirkyRuntime("null-handle"));
  ASSERT_TRUE(run.result.Exited(0)) << Describe(run.result);
  EXPECT_THAT(SplitLines(run.result.out),
              ElementsAreArray({"register rc=0 handle=h0 ptr=0x0 intact=1",
                                "register rc=0 handle=h1 ptr=0x0 intact=1"}));
  EXPECT_THAT(Containing(run.log, {"Binary instrumented", "null handle", "Instrumented binary",
                                   "Check failed"}),
              ElementsAreArray({"INFO Binary instrumented",
                                "WARNING rtDevBinaryRegister returned success with a null "
                                "handle, so the binary is not recorded",
                                "INFO Binary instrumented",
                                "WARNING rtRegisterAllKernel returned success with a null "
                                "handle, so the binary is not recorded"}));
}

// ---------------------------------------------------------------------------------
// SIGCHLD ignored by the application

// With SIGCHLD ignored the system reaps the children itself, so system() cannot learn a
// command's status and returns -1: the binary is registered uninstrumented, and a
// WARNING names the cause.
TEST(IgnoredSigchld, EveryCommandWhoseOutcomeIsUnknownIsExplained) {
  struct Case {
    const char* tool;
    std::string failed_step;
    std::string program;  // the command whose outcome cannot be known
  };
  const std::vector<Case> cases = {
      {"poc", "WARNING BOLT instrumentation failed", tuskel::test::StandInDir() + "/llvm-bolt"},
      {"qdx", "WARNING ld.lld linkage instrumentation failed", "ld.lld"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    TempDir dir;
    const DriverRun run =
        Drive(dir, {"ignore_sigchld", "register dev " + DemoKernels()}, {{env::kToolType, c.tool}});
    ASSERT_TRUE(run.result.Exited(0)) << Describe(run.result);
    EXPECT_THAT(SplitLines(run.result.out),
                ElementsAreArray(
                    {"ignore_sigchld rc=0", "register rc=0 handle=h0 ptr=0x51000100 intact=1"}));
    std::vector<std::string> warnings;
    std::string command;
    for (const auto& line : run.log) {
      if (line.rfind("WARNING ", 0) == 0) warnings.push_back(line);
      const std::string run_prefix = "INFO Run command <";
      if (line.rfind(run_prefix, 0) == 0 && line.find(c.program) != std::string::npos) {
        EXPECT_EQ(line.substr(line.size() - 16), "> with status -1") << line;
        command = line.substr(run_prefix.size(), line.size() - run_prefix.size() - 16);
      }
    }
    ASSERT_FALSE(command.empty()) << run.result.err;
    const std::vector<std::string> expected = {
        "WARNING The application ignores SIGCHLD, so the outcome of <" + command +
            "> cannot be known",
        c.failed_step, "WARNING Failed to instrument the kernel!",
        "WARNING Binary was not instrumented"};
    EXPECT_EQ(warnings, expected);
    EXPECT_NE(TraceText(run).find("rtDevBinaryRegister rc=0 "), std::string::npos);
    EXPECT_NE(TraceText(run).find(" instrumented=0 "), std::string::npos) << TraceText(run);
  }
}

}  // namespace
}  // namespace test
}  // namespace tuskel
