// Applications that reach the runtime in other ways than a C program linked against it:
// a Python program through ctypes, recorded with tuskel record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/tools_record.h"

namespace tuskel {
namespace test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string Python() {
  for (const char* candidate : {"/usr/bin/python3", "/usr/local/bin/python3"}) {
    if (fs::exists(candidate)) return candidate;
  }
  return "";
}

std::vector<std::string> ResultFileNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() == ".bin") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

RunResult RecordClient(const std::string& mode, const TempDir& work, EnvChanges env = PlainEnv()) {
  // The interpreter's own allocations are none of the sanitizer's business here.
  env["ASAN_OPTIONS"] = "detect_leaks=0";
  if (!SanitizerRuntime().empty()) env["LD_PRELOAD"] = SanitizerRuntime();
  return Run({BinPath("tuskel"), "record", "--tool", "poc", "-o", "run", "--", Python(),
              TUSKEL_CTYPES_CLIENT, mode, SimRuntimeLibrary(), DemoKernels()},
             {env, work.path(), ""});
}

// The runtime loaded after the collector, its functions called by name through the
// default scope: the collector finds the runtime's memory operations by name and records
// both launches.
TEST(RuntimeClients, PythonThroughCtypesIsRecorded) {
  if (Python().empty()) GTEST_SKIP() << "no python3";
  TempDir work;
  const RunResult run = RecordClient("scope", work);
  ASSERT_TRUE(run.Exited(0)) << run.out << run.err;
  EXPECT_THAT(SplitLines(run.out), ::testing::Contains("rtStreamSynchronize rc=0"));
  const std::string dir = OnlyProcessDirectory(work.path() + "/run");
  EXPECT_THAT(ResultFileNames(dir), ElementsAre("softmax_fwd_1.bin", "vector_add_0.bin"));
  for (const std::string& name : ResultFileNames(dir)) {
    EXPECT_EQ(fs::file_size(dir + "/" + name), 16777216u) << name;
  }
}

// Calls through the runtime library's own handle bypass every preloaded library, as the
// README says: the program runs unchanged and nothing is recorded.
TEST(RuntimeClients, CallsThroughTheRuntimesHandleBypassTheCollector) {
  if (Python().empty()) GTEST_SKIP() << "no python3";
  TempDir work;
  const RunResult run = RecordClient("handle", work);
  ASSERT_TRUE(run.Exited(0)) << run.out << run.err;
  EXPECT_THAT(SplitLines(run.out), ::testing::Contains("rtKernelLaunch softmax_fwd rc=0"));
  EXPECT_THAT(ResultFileNames(work.path() + "/run"), IsEmpty());
}

// A binary unregistered through the runtime's own handle, behind the collector's back, and
// registered anew under the handle the runtime gives out again: the record the collector
// still kept for that handle is stale, and the new registration is kept in its place
// instead of stopping the program.
TEST(RuntimeClients, HandleUnregisteredPastTheCollectorIsKeptAnew) {
  if (Python().empty()) GTEST_SKIP() << "no python3";
  TempDir work;
  EnvChanges env = PlainEnv();
  env["TUSKEL_SIM_REUSE_HANDLES"] = "1";
  const RunResult run = RecordClient("mixed", work, env);
  ASSERT_TRUE(run.Exited(0)) << run.out << run.err;
  const std::vector<std::string> lines = SplitLines(run.out);
  EXPECT_THAT(lines, ::testing::Contains("rtRegisterAllKernel again rc=0"));
  EXPECT_THAT(lines, ::testing::Contains("same handle 1"));
  EXPECT_THAT(lines, ::testing::Contains("rtDevBinaryUnRegister rc=0"));
  EXPECT_THAT(ResultFileNames(OnlyProcessDirectory(work.path() + "/run")),
              ElementsAre("softmax_fwd_1.bin", "vector_add_0.bin"));
}

}  // namespace
}  // namespace test
}  // namespace tuskel
