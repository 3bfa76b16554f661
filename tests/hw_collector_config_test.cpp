// The collector's configuration in process: the six variables read from the environment
// by the constructor that reads it, and the one collector that concurrent first calls
// make and configure once.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "collector/hw_collector.h"
#include "collector/log.h"
#include "tests/support/log_level.h"
#include "tests/support/process.h"
#include "utils/collector_env.h"

namespace tuskel {
namespace test {
namespace {

// Checks that constructing a collector turns six environment variables into a log level and a set
// of arguments, and that racing threads all receive the same instance. The first test builds a
// local collector for each row, after putting the environment and a starting level in place, and
// compares the global level and the arguments. The second releases 16 threads together into
// HwCollector::get() and counts a log line that a second configuration would repeat.
const char* const kConfigVariables[] = {env::kLogLevel,  env::kDataPath,
                                        env::kBoltPath,  env::kToolType,
                                        env::kBoltFlags, env::kDisableJumpiReplacement};

// ---------------------------------------------------------------------------------
// Configuration from the environment

struct ConfigCase {
  std::map<std::string, std::string> env;  // every other variable of the six unset
  int32_t level;
  std::string data_path, bolt_path, tool_type, bolt_flags;
  bool disable_jumpi_replacement;
};

TEST(Configuration, ReadsTheSixVariablesOnce) {
  // Parsing stops at the first character that is no digit, so abc gives 0 and 2xyz gives 2. The
  // level is capped at 3 but has no lower bound, so -1 stays. The jump switch is on when the low
  // 32 bits are not zero: 4294967296 is 2^32, leaves 0 and reads as off.
  const ConfigCase cases[] = {
      // Nothing set: the level keeps its value (-9 here), defaults elsewhere.
      {{}, -9, "/tmp/tuskel", "", "", "", false},
      {{{env::kLogLevel, "2"}}, 2, "/tmp/tuskel", "", "", "", false},
      {{{env::kLogLevel, "7"}}, 3, "/tmp/tuskel", "", "", "", false},
      {{{env::kLogLevel, "-1"}}, -1, "/tmp/tuskel", "", "", "", false},
      {{{env::kLogLevel, "abc"}}, 0, "/tmp/tuskel", "", "", "", false},
      {{{env::kLogLevel, "2xyz"}}, 2, "/tmp/tuskel", "", "", "", false},
      // strtol's result cut to its low 32 bits before the cap: 2^32 + 2 gives 2.
      {{{env::kLogLevel, "4294967298"}}, 2, "/tmp/tuskel", "", "", "", false},
      {{{env::kDataPath, ""}}, -9, "", "", "", "", false},
      {{{env::kDataPath, "/d/with space/"},
        {env::kBoltPath, "/opt/bolt dir/llvm-bolt"},
        {env::kToolType, "QDX"},
        {env::kBoltFlags, " -a  -b=1 "}},
       -9,
       "/d/with space/",
       "/opt/bolt dir/llvm-bolt",
       "QDX",
       " -a  -b=1 ",
       false},
      {{{env::kDisableJumpiReplacement, "0"}}, -9, "/tmp/tuskel", "", "", "", false},
      {{{env::kDisableJumpiReplacement, "abc"}}, -9, "/tmp/tuskel", "", "", "", false},
      {{{env::kDisableJumpiReplacement, "1"}}, -9, "/tmp/tuskel", "", "", "", true},
      {{{env::kDisableJumpiReplacement, "2"}}, -9, "/tmp/tuskel", "", "", "", true},
      {{{env::kDisableJumpiReplacement, "-1"}}, -9, "/tmp/tuskel", "", "", "", true},
      {{{env::kDisableJumpiReplacement, "4294967296"}}, -9, "/tmp/tuskel", "", "", "", false},
  };
  for (const auto& c : cases) {
    EnvChanges changes;
    // All six are marked as unset before the row's own values go in. In the reverse order the row
    // would be erased, and without this step the environment of the test run would leak into the
    // results.
    for (const char* name : kConfigVariables) changes[name] = std::nullopt;
    for (const auto& [name, value] : c.env) changes[name] = value;
    ScopedEnv scoped(changes);
    LogLevelGuard level(-9);
    // GoogleTest allows one stderr capture at a time, so each round has to end its own. The inner
    // block destroys the collector first, which keeps anything written on destruction inside the
    // capture.
    testing::internal::CaptureStderr();
    {
      HwCollector object;
      const HwCollectorArguments& args = object.arguments();
      std::string label =
          c.env.empty() ? "(none)" : c.env.begin()->first + "=" + c.env.begin()->second;
      EXPECT_EQ(tuskel_log_level, c.level) << label;
      EXPECT_EQ(args.data_path, c.data_path) << label;
      EXPECT_EQ(args.bolt_path, c.bolt_path) << label;
      EXPECT_EQ(args.tool_type, c.tool_type) << label;
      EXPECT_EQ(args.bolt_flags, c.bolt_flags) << label;
      EXPECT_EQ(args.disable_jumpi_replacement, c.disable_jumpi_replacement) << label;
    }
    testing::internal::GetCapturedStderr();
  }
}

// ---------------------------------------------------------------------------------
// The singleton

TEST(Singleton, ConcurrentFirstCallsMakeOneCollectorConfiguredOnce) {
  // This needs a process in which nothing has called HwCollector::get() yet; otherwise there is no
  // first call left to race for.
  ASSERT_EQ(__atomic_load_n(&collector, __ATOMIC_ACQUIRE), nullptr);
  ScopedEnv scoped({{env::kLogLevel, "3"}, {env::kDataPath, "/singleton/path"}});
  LogLevelGuard level(0);
  constexpr int kThreads = 16;
  std::vector<HwCollector*> seen(kThreads, nullptr);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  testing::internal::CaptureStderr();
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        // Threads spin here until all 16 have started, so that their calls overlap as closely as
        // possible. Each then writes only its own element of seen, which needs no lock because the
        // elements are read after the joins.
        while (!go.load()) {
        }
        seen[t] = HwCollector::get();
      });
    }
    while (ready.load() != kThreads) {
    }
    go.store(true);
    for (auto& thread : threads) thread.join();
  }
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(seen[0], nullptr);
  for (HwCollector* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(HwCollector::get(), seen[0]);
  EXPECT_EQ(collector, seen[0]);
  EXPECT_EQ(seen[0]->arguments().data_path, "/singleton/path");
  size_t count = 0;
  for (size_t at = err.find("HwCollector debug logging is enabled"); at != std::string::npos;
       at = err.find("HwCollector debug logging is enabled", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << err;
}

}  // namespace
}  // namespace test
}  // namespace tuskel
