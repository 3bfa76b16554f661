// A runtime that calls its own exported functions (through the dynamic linker, so the
// preloaded collector sees the inner calls too): the inner call goes straight to the real
// function, and the application gets what it gets without the collector. A shim behind
// the collector plays such a runtime; a hang fails at the timeout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/support/driver.h"
#include "tests/support/process.h"

namespace tuskel {
namespace test {
namespace {

using ::testing::ElementsAre;

DriverRun RunReentrant(const std::vector<std::string>& commands, const std::string& reenter,
                       const std::string& data_path, bool with_collector) {
  DriverOptions options;
  options.trace = Trace::kOn;
  options.launcher = {"timeout", "-s", "KILL", "60"};
  EnvChanges env = with_collector ? InstrumentingEnv(data_path) : PlainEnv();
  // A sanitizer build's runtime comes first in every process.
  std::string preload = with_collector ? PreloadValue() : SanitizerRuntime();
  if (!preload.empty()) preload += ":";
  env["LD_PRELOAD"] = preload + TUSKEL_REENTRANT_SHIM;
  env["TUSKEL_TEST_REENTER"] = reenter;
  return RunDriver(commands, env, options);
}

// With the collector, the application's lines, status and the runtime's answers are those
// of the same runtime without it, no WARNING is written, and each application launch is
// one launch of the runtime with one buffer and one file.
struct Case {
  std::string reenter;
  std::vector<std::string> commands;  // after NamedStubs()
  std::vector<std::string> files;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.reenter; }

class Reentrance : public testing::TestWithParam<Case> {};

TEST_P(Reentrance, InnerCallsGoStraightToTheRuntime) {
  const Case& c = GetParam();
  const std::vector<std::string> commands = Concat(NamedStubs(), c.commands);
  TempDir plain_data;
  const DriverRun plain = RunReentrant(commands, c.reenter, plain_data.path(), false);
  ASSERT_TRUE(plain.result.Exited(0)) << Describe(plain.result);
  TempDir data;
  const DriverRun o = RunReentrant(commands, c.reenter, data.path(), true);
  ASSERT_TRUE(o.result.Exited(0)) << Describe(o.result);

  EXPECT_EQ(Masked(o.out), Masked(plain.out));
  EXPECT_TRUE(o.LogStartingWith("WARNING ").empty()) << o.result.err;
  EXPECT_EQ(o.report["launches"], plain.report["launches"]);
  EXPECT_EQ(o.report["registrations"], plain.report["registrations"]);
  EXPECT_EQ(o.report["device_allocs"], c.files.size()) << "one buffer per launch";
  EXPECT_EQ(ResultFiles(data.path()), c.files);
  for (const TraceLine& launch : o.Calls("rtKernelLaunch")) {
    EXPECT_EQ(launch["counters"], std::to_string(StubKernelCounts("vec_add").size()));
  }
  for (const std::string& file : c.files) {
    ExpectCounts(data.path() + "/" + file, StubKernelCounts("vec_add"));
  }
  // The binary was instrumented once and stays intact while the runtime holds it.
  EXPECT_THAT(o.Registrations(), ElementsAre(testing::StartsWith("instrumented=1 length=")));
  for (const TraceLine& launch : o.Calls("rtKernelLaunchWithHandleV2")) {
    EXPECT_EQ(launch["binary_intact"], "1");
  }
  ExpectCleanAccounting(o);
}

const std::vector<std::string> kTwoDumps = {"launch 1 5 24", "sync 5", "launch 1 5 24", "devsync"};
const std::vector<std::string> kTwoFiles = {"vec_add_0.bin", "vec_add_1.bin"};

INSTANTIATE_TEST_SUITE_P(
    RuntimeCallsItself, Reentrance,
    testing::Values(Case{"rtFree:rtDeviceSynchronize", kTwoDumps, kTwoFiles},
                    Case{"rtFree:rtStreamSynchronize", kTwoDumps, kTwoFiles},
                    Case{"rtMemcpy:rtDeviceSynchronize", kTwoDumps, kTwoFiles},
                    Case{"rtMemcpy:rtStreamSynchronize", kTwoDumps, kTwoFiles},
                    Case{"rtMallocHost:rtDeviceSynchronize", kTwoDumps, kTwoFiles},
                    Case{"rtMallocHost:rtStreamSynchronize", kTwoDumps, kTwoFiles},
                    Case{"rtFreeHost:rtDeviceSynchronize", kTwoDumps, kTwoFiles},
                    Case{"rtFreeHost:rtStreamSynchronize", kTwoDumps, kTwoFiles},
                    Case{"rtKernelLaunchWithFlagV2:rtKernelLaunch",
                         {"launch_flag 1 5 24", "sync 5"},
                         {"vec_add_0.bin"}}),
    [](const testing::TestParamInfo<Case>& param) {
      std::string name = param.param.reenter;
      name[name.find(':')] = '_';
      return name;
    });

// rtRegisterAllKernel built on rtDevBinaryRegister: the binary is instrumented and kept
// once, its kernel names are read once, and launches through its handle read it intact.
TEST(ReentrantRegistration, RegisterAllKernelOnRegisterIsInstrumentedOnce) {
  const std::vector<std::string> commands = {"register all " + DemoKernels(),
                                             "launch_handle h0 1 5 24", "sync 5", "unregister h0"};
  TempDir plain_data;
  const DriverRun plain =
      RunReentrant(commands, "rtRegisterAllKernel:rtDevBinaryRegister", plain_data.path(), false);
  ASSERT_TRUE(plain.result.Exited(0)) << Describe(plain.result);
  TempDir data;
  const DriverRun o =
      RunReentrant(commands, "rtRegisterAllKernel:rtDevBinaryRegister", data.path(), true);
  ASSERT_TRUE(o.result.Exited(0)) << Describe(o.result);

  EXPECT_EQ(Masked(o.out), Masked(plain.out));
  EXPECT_TRUE(o.LogStartingWith("WARNING ").empty()) << o.result.err;
  EXPECT_EQ(o.report["registrations"], 1u);
  EXPECT_THAT(o.Registrations(), ElementsAre(testing::StartsWith("instrumented=1 length=")));
  // Without the shim the same binary registers at the same length: instrumented once.
  EXPECT_EQ(o.Registrations(), Scenario().Drive({"register dev " + DemoKernels()}).Registrations());
  const std::vector<TraceLine> launches = o.Calls("rtKernelLaunchWithHandleV2");
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0]["binary_intact"], "1");
  EXPECT_EQ(ResultFiles(data.path()).size(), 1u);
  ExpectCleanAccounting(o);
}

// A runtime whose rtFree hands work to another thread and waits for it, and that thread
// synchronises the stream being dumped: its synchronisation would wait for the dump, which
// waits for it. It waits a bounded time, says so, and returns; the dump goes on, and each
// launch is written once.
TEST(ReentrantSynchronisation, AnotherThreadsSynchronisationThatTheDumpWaitsForReturns) {
  const std::vector<std::string> commands =
      Concat(NamedStubs(), {"launch 1 5 24", "launch 1 5 24", "sync 5"});
  const std::string reenter = "rtFree:rtStreamSynchronize@thread";
  TempDir plain_data;
  const DriverRun plain = RunReentrant(commands, reenter, plain_data.path(), false);
  ASSERT_TRUE(plain.result.Exited(0)) << Describe(plain.result);
  TempDir data;
  const DriverRun o = RunReentrant(commands, reenter, data.path(), true);
  ASSERT_TRUE(o.result.Exited(0)) << Describe(o.result);

  EXPECT_EQ(Masked(o.out), Masked(plain.out));
  // Each of the dump's two releases waited for a synchronisation on another thread.
  const std::string gave_up =
      "WARNING Synchronisation of stream 0x5 returns while another one "
      "still writes launches it covers";
  EXPECT_THAT(o.LogStartingWith("WARNING "), ElementsAre(gave_up, gave_up));
  EXPECT_EQ(ResultFiles(data.path()), kTwoFiles);
  for (const std::string& file : kTwoFiles) {
    ExpectCounts(data.path() + "/" + file, StubKernelCounts("vec_add"));
  }
  ExpectCleanAccounting(o);
}

}  // namespace
}  // namespace test
}  // namespace tuskel
