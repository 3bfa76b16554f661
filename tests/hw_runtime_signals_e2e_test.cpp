// Signals that the application holds: the collector's own writes never take from it a
// signal it has blocked and not yet collected.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/driver.h"
#include "tests/support/process.h"

namespace tuskel {
namespace test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

// SIGPIPE and SIGXFSZ, blocked and pending when the application synchronises, are still
// pending when it returns, although the collector wrote log lines (whose writes hold
// SIGPIPE back) and a result file (whose write holds SIGXFSZ back) meanwhile.
TEST(PendingSignalsE2eTest, SignalsPendingBeforeTheCollectorWritesStayPending) {
  Scenario s;
  const std::string runtime = SanitizerRuntime();
  const DriverRun o =
      s.Drive(Concat(NamedStubs(), {"launch 1 5 24", "sync 5"}),
              {{"LD_PRELOAD", (runtime.empty() ? "" : runtime + ":") + TUSKEL_PENDING_SIGNALS_SHIM +
                                  ":" + CollectorLibrary()}});
  ASSERT_EQ(o.out.size(), 5u) << o.result.err.substr(0, 4000);
  EXPECT_EQ(o.out[3], "pending SIGPIPE=1 SIGXFSZ=1");
  EXPECT_EQ(o.out[4], "sync rc=0");
  EXPECT_THAT(o.log, Contains("INFO rtStreamSynchronize called"));
  EXPECT_THAT(ResultFiles(s.data_path()), ElementsAre("vec_add_0.bin"));
  ExpectCounts(s.data_path() + "/vec_add_0.bin", StubKernelCounts("vec_add"));
  ExpectCleanAccounting(o);
}

}  // namespace
}  // namespace test
}  // namespace tuskel
