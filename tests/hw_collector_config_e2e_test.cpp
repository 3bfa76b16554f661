// The collector's configuration end to end: which lines each log level admits, the
// configuration lines at debug level, and one collector for concurrent first calls, in
// real processes with the collector preloaded over the simulated runtime.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/driver.h"
#include "tests/support/process.h"
#include "utils/collector_env.h"

namespace tuskel {
namespace test {
namespace {

// The seven configuration lines of a collector that sees these values.
std::vector<std::string> ConfigLines(const std::string& data_path, const std::string& bolt_path,
                                     const std::string& tool_type, const std::string& bolt_flags,
                                     int jumpi) {
  return {"DEBUG HwCollector debug logging is enabled",
          "DEBUG Data path is set to: " + data_path,
          "DEBUG llvm-bolt tool path is set to: " + bolt_path,
          "DEBUG LLVM tools type is set to: " + tool_type,
          "DEBUG Additional flags for bolt tool are set to: " + bolt_flags,
          "DEBUG Additional flags fine tuning:",
          "DEBUG   TUSKEL_BOLT_DISABLE_JUMPI_REPLACEMENT: " + std::to_string(jumpi)};
}

struct LevelCase {
  const char* value;  // nullptr: the level variable unset
  std::vector<std::string> messages;
};

TEST(Configuration, LevelDecidesWhichLinesAreWritten) {
  // Three device synchronisations, the third failing: the first creates the collector.
  const std::vector<std::string> warning = {"WARNING rtDeviceSynchronize returned error code 5"};
  const std::vector<std::string> info = {"INFO rtDeviceSynchronize called",
                                         "INFO rtDeviceSynchronize called"};
  std::vector<std::string> debug = ConfigLines("/tmp/tuskel", "", "", "", 0);
  for (const char* line : {"DEBUG Device results were dumped", "INFO rtDeviceSynchronize called",
                           "DEBUG Device results were dumped", "INFO rtDeviceSynchronize called"}) {
    debug.push_back(line);
  }
  debug.push_back(warning[0]);
  std::vector<std::string> level2 = info;
  level2.push_back(warning[0]);
  const std::vector<LevelCase> cases = {
      {nullptr, {}},  {"0", {}},     {"-1", {}},   {"abc", {}},
      {"1", warning}, {"2", level2}, {"3", debug}, {"7", debug},
  };
  for (const auto& c : cases) {
    EnvChanges changes = With(CollectorEnv(), {{kSimFail, "rtDeviceSynchronize:3:5"}});
    if (c.value != nullptr) changes[env::kLogLevel] = c.value;
    RunResult r = RunDriver({"devsync", "devsync", "devsync"}, changes).result;
    ASSERT_TRUE(r.Exited(0)) << Describe(r);
    std::vector<std::string> expected = c.messages;
    expected.push_back(kUnloadLine);
    EXPECT_EQ(LogMessages(r.err), expected)
        << env::kLogLevel << "=" << (c.value ? c.value : "unset");
  }
}

struct ConfigCase {
  EnvChanges env;
  std::vector<std::string> lines;
};

TEST(Configuration, SevenLinesInOrderAtDebugLevel) {
  const std::string kDefault = "/tmp/tuskel";
  const std::vector<ConfigCase> cases = {
      {{}, ConfigLines(kDefault, "", "", "", 0)},
      {{{env::kDataPath, "/data/with space"},
        {env::kBoltPath, "/opt/bolt/llvm-bolt"},
        {env::kToolType, "POC"},
        {env::kBoltFlags, "-a -b=1"},
        {env::kDisableJumpiReplacement, "1"}},
       ConfigLines("/data/with space", "/opt/bolt/llvm-bolt", "POC", "-a -b=1", 1)},
      // An empty data path stays empty.
      {{{env::kDataPath, ""}}, ConfigLines("", "", "", "", 0)},
      // The jump-replacement switch: strtol in base 10, non-zero means set.
      {{{env::kDisableJumpiReplacement, "0"}}, ConfigLines(kDefault, "", "", "", 0)},
      {{{env::kDisableJumpiReplacement, "abc"}}, ConfigLines(kDefault, "", "", "", 0)},
      {{{env::kDisableJumpiReplacement, "2"}}, ConfigLines(kDefault, "", "", "", 1)},
  };
  for (const auto& c : cases) {
    EnvChanges changes = With(CollectorEnv(), c.env);
    changes[env::kLogLevel] = "3";
    const DriverRun run = RunDriver({"sync 1"}, changes);
    ASSERT_TRUE(run.result.Exited(0)) << Describe(run.result);
    std::vector<std::string> expected = c.lines;
    expected.push_back("DEBUG Stream 0x1 results were dumped");
    expected.push_back(kUnloadLine);
    std::vector<std::string> messages = run.log;
    // The stream dump's own opening line comes between the configuration and the end.
    messages.erase(std::remove(messages.begin(), messages.end(),
                               "DEBUG Dumping stream results for stream 0x1"),
                   messages.end());
    EXPECT_EQ(messages, expected) << run.result.err;
  }
}

// ---------------------------------------------------------------------------------
// Concurrent first calls

TEST(Singleton, ConcurrentFirstLaunchesMakeOneCollector) {
  TempDir dir;
  const DriverRun run = RunDriver(
      {"concurrent 8 2 1 1"},
      With(CollectorEnv(),
           {{env::kLogLevel, "3"}, {env::kDataPath, dir.path()}, {kSimCheapDevice, "1"}}));
  ASSERT_TRUE(run.result.Exited(0)) << Describe(run.result);
  EXPECT_EQ(run.result.out, "concurrent launches=16 errors=0\n");
  const std::vector<std::string>& messages = run.log;
  EXPECT_EQ(
      std::count(messages.begin(), messages.end(), "DEBUG HwCollector debug logging is enabled"), 1)
      << run.result.err;
  EXPECT_EQ(
      std::count(messages.begin(), messages.end(), "DEBUG Data path is set to: " + dir.path()), 1);
  EXPECT_EQ(messages.back(), kUnloadLine);
}

}  // namespace
}  // namespace test
}  // namespace tuskel
