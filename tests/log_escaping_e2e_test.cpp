// Names and paths that hold control characters cannot drive the terminal or forge log
// lines: every log line shows them escaped, end to end through the driver under the
// preloaded collector.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/driver.h"
#include "tests/support/process.h"
#include "utils/collector_env.h"

namespace tuskel {
namespace test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 0xf]);
  }
  return hex;
}

// The stub address from a driver line "fnreg rc=0 stub=0x...".
std::string StubOf(const std::string& line) { return line.substr(line.find("stub=") + 5); }

// Two stubs named to forge a log line and to clear the screen, launched and dumped into
// a data directory whose name holds a tab: the lines that carry the names and the path
// show them escaped, and no line of stderr is anything but a framed line or the unload
// line.
TEST(LogEscaping, ControlCharactersInNamesAndPathsAreWrittenEscaped) {
  TempDir dir;
  const std::string data = dir.path() + "/da\tta";
  ASSERT_TRUE(fs::create_directory(data));
  const std::string forging = "\n[00:00:00.000][COLLECTOR_WARNING][x:1] forged";
  const std::string clearing = "\x1b[2J";
  const DriverRun run =
      RunDriver({"register dev " + DemoKernels(), "fnreg h0 1 hex:" + Hex(forging),
                 "fnreg h0 2 hex:" + Hex(clearing), "launch 1 5 24", "launch 2 5 24", "sync 5"},
                With(CollectorEnv(), {{env::kLogLevel, "3"}, {env::kDataPath, data}}));
  const RunResult& r = run.result;
  ASSERT_TRUE(r.Exited(0)) << r.err;
  const std::vector<std::string>& out = run.out;
  ASSERT_EQ(out.size(), 6u) << r.out;

  EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.err.find('\t'), std::string::npos);
  static const std::regex kFramed(
      R"(^\[\d\d:\d\d:\d\d\.\d\d\d\]\[COLLECTOR_(WARNING|INFO|DEBUG)\]\[[a-z_]+\.cpp:\d+\] .*)");
  for (const std::string& line : SplitLines(r.err)) {
    EXPECT_TRUE(std::regex_match(line, kFramed) || line == kUnloadLine) << line;
    EXPECT_NE(line.rfind("[00:00:00.000][COLLECTOR_WARNING][x:1]", 0), 0u) << line;
  }

  const std::string shown_forging = "\\n[00:00:00.000][COLLECTOR_WARNING][x:1] forged";
  const std::string shown_clearing = "\\x1b[2J";
  const std::string shown_data = dir.path() + "/da\\tta";
  const std::vector<std::string>& messages = run.log;
  EXPECT_THAT(messages, Contains("DEBUG Data path is set to: " + shown_data));
  EXPECT_THAT(messages,
              Contains("DEBUG Kernel name " + shown_forging + " added for stub " + StubOf(out[1])));
  EXPECT_THAT(messages, Contains("DEBUG Kernel name " + shown_clearing + " added for stub " +
                                 StubOf(out[2])));
  EXPECT_THAT(messages, Contains("DEBUG Dumped 16777216 bytes buffer to " + shown_data + "/" +
                                 shown_forging + "_0.bin"));
  EXPECT_THAT(messages, Contains("DEBUG Dumped 16777216 bytes buffer to " + shown_data + "/" +
                                 shown_clearing + "_1.bin"));
  // The files themselves keep the names as they are.
  EXPECT_TRUE(fs::exists(data + "/" + forging + "_0.bin"));
  EXPECT_TRUE(fs::exists(data + "/" + clearing + "_1.bin"));
}

}  // namespace
}  // namespace test
}  // namespace tuskel
