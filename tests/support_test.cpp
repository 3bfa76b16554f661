// The test helpers themselves: a helper that reports success for a wrong result would
// let every test built on it pass.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "collector/log.h"
#include "runtime/rt_api.h"
#include "tests/support/fake_device_memory.h"
#include "tests/support/log_level.h"
#include "tests/support/process.h"
#include "tests/support/sim.h"

namespace tuskel {
namespace test {
namespace {

TEST(Run, ExitedHoldsOnlyForANormalExitWithThatStatus) {
  const RunResult three = test::Run({"/bin/sh", "-c", "exit 3"});
  EXPECT_EQ(three.exit_code, 3);
  EXPECT_EQ(three.term_signal, 0);
  EXPECT_TRUE(three.Exited(3));
  EXPECT_FALSE(three.Exited(0));

  // A program killed by a signal exited with no status at all.
  const RunResult killed = test::Run({"/bin/sh", "-c", "kill -KILL $$"});
  EXPECT_EQ(killed.term_signal, SIGKILL);
  EXPECT_FALSE(killed.Exited(0));
  EXPECT_FALSE(killed.Exited(killed.exit_code));
  EXPECT_FALSE(killed.Exited(128 + SIGKILL));
}

TEST(Run, GivesTheChildItsInputDirectoryAndEnvironmentAndKeepsBothOutputs) {
  TempDir dir;
  ScopedEnv inherited({{"TUSKEL_SUPPORT_TEST_KEPT", "kept"}, {"TUSKEL_SUPPORT_TEST_GONE", "x"}});
  const RunResult r = test::Run(
      {"/bin/sh", "-c",
       "read line; echo \"$line|$(pwd)|$TUSKEL_SUPPORT_TEST_KEPT|${TUSKEL_SUPPORT_TEST_GONE-unset}|"
       "$TUSKEL_SUPPORT_TEST_SET\"; echo err >&2"},
      {{{"TUSKEL_SUPPORT_TEST_GONE", std::nullopt}, {"TUSKEL_SUPPORT_TEST_SET", "set"}},
       dir.path(),
       "input\n"});
  ASSERT_TRUE(r.Exited(0)) << Describe(r);
  EXPECT_EQ(r.out, "input|" + dir.path() + "|kept|unset|set\n");
  EXPECT_EQ(r.err, "err\n");
}

TEST(SimReport, ReadsEachCountAndFailsTheTestForAMissingOne) {
  const SimReport report =
      SimReport::Parse("device_allocs=3\ndouble_frees=0\nbig=18446744073709551615\n");
  EXPECT_EQ(report["device_allocs"], 3u);
  EXPECT_EQ(report["double_frees"], 0u);
  EXPECT_EQ(report["big"], UINT64_MAX);
  EXPECT_FALSE(report.Has("launches"));
  // A count the report lacks never passes for zero.
  EXPECT_NONFATAL_FAILURE(EXPECT_NE(report["launches"], 0u), "no launches in the simulated");
  EXPECT_TRUE(SimReport::Read("/nonexistent/report").empty());
}

TEST(LogLevelGuard, PutsTheLevelBackWhateverWasSetInBetween) {
  LogLevelGuard outer(log::kWarning);
  {
    LogLevelGuard level(log::kDebug);
    EXPECT_EQ(tuskel_log_level, log::kDebug);
    level.Set(0);
    EXPECT_EQ(tuskel_log_level, 0);
  }
  EXPECT_EQ(tuskel_log_level, log::kWarning);
}

// Fresh memory of the C allocator is mostly zero pages: the fake must write its fill, or
// a counter buffer that nobody clears would look cleared.
TEST(FakeDeviceMemory, FreshBlocksHoldTheFillInEveryByte) {
  fakemem::Reset();
  for (uint64_t size : {uint64_t{1}, uint64_t{4096}, uint64_t{16777216}}) {
    SCOPED_TRACE(size);
    void* device = nullptr;
    ASSERT_EQ(rtMalloc(&device, size, 2, 33), RT_ERROR_NONE);
    EXPECT_TRUE(fakemem::AllEqual(device, size, fakemem::kFreshDeviceByte));
    void* host = nullptr;
    ASSERT_EQ(rtMallocHost(&host, size, 33), RT_ERROR_NONE);
    EXPECT_TRUE(fakemem::AllEqual(host, size, fakemem::kFreshHostByte));
    ASSERT_EQ(rtMemset(device, size, 0, size), RT_ERROR_NONE);
    EXPECT_TRUE(fakemem::AllZero(device, size));
  }
  fakemem::Reset();
}

}  // namespace
}  // namespace test
}  // namespace tuskel
