// Launches and synchronisations of different threads at the exact points where they
// overlap, held there by a runtime wrapper behind the collector: what a synchronisation
// covers, and that no buffer of a launch on its way is taken from it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/driver.h"
#include "tests/support/process.h"

namespace tuskel {
namespace test {
namespace {

using ::testing::ElementsAre;

EnvChanges Interleaved(const char* variable, const char* mode) {
  return {{"LD_PRELOAD", PreloadValue() + ":" + TUSKEL_SYNC_DURING_LAUNCH_SHIM}, {variable, mode}};
}

// The counter buffer a launch's block carries (after the 24 bytes of arguments that the
// driver and the wrapper give every launch here).
std::string CarriedBuffer(const TraceLine& launch) {
  return Address(LittleEndianHex(launch["args"].substr(48, 16)));
}

// Each launch found the live buffer that its block carries.
void ExpectLiveBuffers(const std::vector<TraceLine>& launches) {
  for (const TraceLine& launch : launches) {
    EXPECT_EQ(launch["buffer"], CarriedBuffer(launch)) << "a freed buffer, seq " << launch["seq"];
  }
}

// A synchronisation that another thread begins while two launches of other threads are
// both between the collector and the runtime leaves both buffers alone: the runtime
// receives each one live, and the next synchronisation writes all three files. The two
// launches go out in either order, so their buffers' addresses come in either order
// relative to the threads.
TEST(InterleavingE2eTest, TwoLaunchesOnTheirWayAtOnceKeepTheirBuffers) {
  for (const char* mode : {"held-a-first", "held-b-first"}) {
    SCOPED_TRACE(mode);
    Scenario s;
    const DriverRun o = s.Drive(Concat(NamedStubs(), {"launch 1 5 24", "devsync"}),
                                Interleaved("TUSKEL_TEST_SYNC_DURING_LAUNCH", mode));
    ASSERT_EQ(o.out.size(), 4u) << o.result.err.substr(0, 4000);
    EXPECT_EQ(o.out[2], "launch rc=0 args_intact=1");
    EXPECT_EQ(o.out[3], "devsync rc=0");

    // The other thread's synchronisation reached the runtime before any of the launches.
    std::vector<std::string> order;
    for (const std::string& text : o.trace) {
      const std::string function = ParseTraceLine(text).function;
      if (function == "rtKernelLaunch" || function == "rtDeviceSynchronize") {
        order.push_back(function);
      }
    }
    EXPECT_THAT(order, ElementsAre("rtDeviceSynchronize", "rtKernelLaunch", "rtKernelLaunch",
                                   "rtKernelLaunch", "rtDeviceSynchronize"));
    const std::vector<TraceLine> launches = o.Calls("rtKernelLaunch");
    ASSERT_EQ(launches.size(), 3u);
    ExpectLiveBuffers(launches);
    EXPECT_THAT(ResultFiles(s.data_path()),
                ElementsAre("vec_add_0.bin", "vec_add_1.bin", "vec_add_2.bin"));
    for (const std::string& file : ResultFiles(s.data_path())) {
      ExpectCounts(s.data_path() + "/" + file, StubKernelCounts("vec_add"));
    }
    ExpectCleanAccounting(o);
  }
}

// A launch that another thread makes and finishes after a synchronisation has begun, but
// before the runtime synchronises, is not covered by it: its buffer is copied and
// released by the next synchronisation, not this one.
TEST(InterleavingE2eTest, LaunchMadeDuringASynchronisationIsLeftToTheNextOne) {
  const std::pair<const char*, const char*> kSyncs[] = {
      {"sync 5", "rtStreamSynchronize"},
      {"sync_timeout 5 1000", "rtStreamSynchronizeWithTimeout"},
      {"devsync", "rtDeviceSynchronize"},
  };
  for (const auto& [command, function] : kSyncs) {
    SCOPED_TRACE(command);
    Scenario s;
    const DriverRun o = s.Drive(Concat(NamedStubs(), {"launch 1 5 24", command, command}),
                                Interleaved("TUSKEL_TEST_LAUNCH_DURING_SYNC", "1"));
    ASSERT_EQ(o.out.size(), 5u) << o.result.err.substr(0, 4000);
    const std::vector<TraceLine> launches = o.Calls("rtKernelLaunch");
    ASSERT_EQ(launches.size(), 2u);
    ExpectLiveBuffers(launches);

    // Each buffer released, numbered by the synchronisations the runtime had seen then.
    std::vector<std::pair<int, std::string>> released;
    int syncs = 0;
    for (const std::string& text : o.trace) {
      const TraceLine line = ParseTraceLine(text);
      if (line.function == function) ++syncs;
      if (line.function == "rtKernelLaunch") {
        EXPECT_EQ(syncs, 0) << "launched after the synchronisation";
      }
      if (line.function == "rtFree") released.emplace_back(syncs, line["ptr"]);
    }
    EXPECT_EQ(syncs, 2);
    EXPECT_THAT(released, ElementsAre(std::make_pair(1, launches[0]["buffer"]),
                                      std::make_pair(2, launches[1]["buffer"])));
    EXPECT_THAT(ResultFiles(s.data_path()), ElementsAre("vec_add_0.bin", "vec_add_1.bin"));
    ExpectCounts(s.data_path() + "/vec_add_0.bin", StubKernelCounts("vec_add"));
    ExpectCounts(s.data_path() + "/vec_add_1.bin", StubKernelCounts("vec_add"));
    ExpectCleanAccounting(o);
  }
}

}  // namespace
}  // namespace test
}  // namespace tuskel
