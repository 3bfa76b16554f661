// Result files of successful synchronisations, through the preloaded collector over the
// simulated runtime.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/driver.h"
#include "utils/collector_env.h"

namespace fs = std::filesystem;

namespace tuskel {
namespace test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The dump lines of a run: stream openings, pair announcements and written files.
std::vector<std::string> DumpLines(const DriverRun& o) { return o.LogStartingWith("DEBUG Dump"); }

std::string Dumped(const std::string& dir, const std::string& name) {
  return "DEBUG Dumped 16777216 bytes buffer to " + dir + "/" + name;
}

// Every result file is whole and holds the counts of the launch it is named after: the
// launches are given distinct blockDims, and the runtime's trace says which launch had
// which stub and blockDim.
void ExpectFilesOfTheirLaunches(const DriverRun& o, const std::string& dir,
                                const std::map<std::string, size_t>& launch_of_file) {
  const std::vector<TraceLine> launches = o.Calls("rtKernelLaunch");
  std::map<std::string, std::string> stub_names;  // stub -> registered name
  for (const TraceLine& line : o.Calls("rtFunctionRegister")) {
    stub_names[line["stub"]] = line["name"];
  }
  for (const auto& [name, index] : launch_of_file) {
    SCOPED_TRACE(name);
    ASSERT_LT(index, launches.size());
    const TraceLine& launch = launches[index];
    const std::vector<uint64_t> counts =
        StubKernelCounts(stub_names[launch["stub"]], std::stoull(launch["blockDim"]));
    EXPECT_EQ(launch["counters"], std::to_string(counts.size()));
    ExpectCounts(dir + "/" + name, counts);
  }
}

// The data path with and without its trailing "/" names the same files.
TEST(DumpE2eTest, StreamSyncWritesOnlyThatStreamsFilesInLaunchOrder) {
  for (const char* suffix : {"", "/"}) {
    SCOPED_TRACE(std::string("data path suffix '") + suffix + "'");
    Scenario s;
    const std::string dir = s.data_path();
    // A file of an earlier run under a name this run writes.
    std::ofstream(dir + "/vec_add_1.bin") << std::string(100, 'x');
    const DriverRun o = s.Drive(
        Concat(NamedStubs(), {"launch 1 5 16 dim=1", "launch 1 5 16 dim=2", "launch 1 6 16 dim=3",
                              "launch 1 0 16 dim=4", "launch 1 5 16 dim=5", "sync 5", "sync 5",
                              "sync_timeout 6 100", "sync 0"}),
        {{env::kDataPath, dir + suffix}});
    EXPECT_THAT(
        DumpLines(o),
        ElementsAre("DEBUG Dumping stream results for stream 0x5", Dumped(dir, "vec_add_0.bin"),
                    Dumped(dir, "vec_add_1.bin"), Dumped(dir, "vec_add_4.bin"),
                    "DEBUG Dumping stream results for stream 0x5",
                    "DEBUG Dumping stream results for stream 0x6", Dumped(dir, "vec_add_2.bin"),
                    "DEBUG Dumping stream results for stream (nil)", Dumped(dir, "vec_add_3.bin")));
    EXPECT_THAT(ResultFiles(dir), ElementsAre("vec_add_0.bin", "vec_add_1.bin", "vec_add_2.bin",
                                              "vec_add_3.bin", "vec_add_4.bin"));
    ExpectFilesOfTheirLaunches(o, dir,
                               {{"vec_add_0.bin", 0},
                                {"vec_add_1.bin", 1},
                                {"vec_add_2.bin", 2},
                                {"vec_add_3.bin", 3},
                                {"vec_add_4.bin", 4}});
    ExpectCleanAccounting(o);
  }
}

TEST(DumpE2eTest, FailedSyncKeepsTheLaunchesForTheNextSuccessfulOne) {
  Scenario s;
  const std::string dir = s.data_path();
  const DriverRun o =
      s.Drive(Concat(NamedStubs(), {"launch 1 5 16 dim=1", "launch 1 6 16 dim=2", "sync 5",
                                    "sync_timeout 5 10", "devsync", "sync 5", "devsync"}),
              {{kSimFail,
                "rtStreamSynchronize:1:507011,rtStreamSynchronizeWithTimeout:1:507012,"
                "rtDeviceSynchronize:1:507013"}});
  EXPECT_THAT(std::vector<std::string>(o.out.begin() + 4, o.out.end()),
              ElementsAre("sync rc=507011", "sync_timeout rc=507012", "devsync rc=507013",
                          "sync rc=0", "devsync rc=0"));
  EXPECT_THAT(o.log, Contains("WARNING rtStreamSynchronize returned error code 507011"));
  EXPECT_THAT(o.log, Contains("WARNING rtDeviceSynchronize returned error code 507013"));
  // Nothing before the first successful synchronisation; then each launch once.
  std::vector<TraceLine> launches = o.Calls("rtKernelLaunch");
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_THAT(DumpLines(o), ElementsAre("DEBUG Dumping stream results for stream 0x5",
                                        Dumped(dir, "vec_add_0.bin"),
                                        "DEBUG Dump data for pair vec_add_1 : " +
                                            Address(HexToU64(launches[1]["buffer"])),
                                        Dumped(dir, "vec_add_1.bin")));
  ExpectFilesOfTheirLaunches(o, dir, {{"vec_add_0.bin", 0}, {"vec_add_1.bin", 1}});
  ExpectCleanAccounting(o);
}

TEST(DumpE2eTest, DeviceSyncCoversEveryStreamInAscendingOrderAndReplacesSlashes) {
  Scenario s;
  const std::string dir = s.data_path();
  const DriverRun o = s.Drive(Concat(
      NamedStubs(), {"fnreg h0 2 ops/softmax", "launch 1 0x30 16 dim=1", "launch 2 0x10 16 dim=2",
                     "launch 1 0 16 dim=3", "launch 2 0x30 16 dim=4", "launch 1 0x20 16 dim=5",
                     "launch 2 7 16 dim=6", "sync 7", "devsync", "sync 0x10", "devsync"}));
  const std::vector<TraceLine> launches = o.Calls("rtKernelLaunch");
  ASSERT_EQ(launches.size(), 6u);
  auto pair = [&launches](const std::string& name, size_t index) {
    return "DEBUG Dump data for pair " + name + " : " +
           Address(HexToU64(launches[index]["buffer"]));
  };
  EXPECT_THAT(
      DumpLines(o),
      ElementsAre("DEBUG Dumping stream results for stream 0x7", Dumped(dir, "ops_softmax_5.bin"),
                  // the device: null stream, 0x10, 0x20, 0x30
                  pair("vec_add_2", 2), Dumped(dir, "vec_add_2.bin"), pair("ops_softmax_1", 1),
                  Dumped(dir, "ops_softmax_1.bin"), pair("vec_add_4", 4),
                  Dumped(dir, "vec_add_4.bin"), pair("vec_add_0", 0), Dumped(dir, "vec_add_0.bin"),
                  pair("ops_softmax_3", 3), Dumped(dir, "ops_softmax_3.bin"),
                  // nothing is left for a later stream or device dump
                  "DEBUG Dumping stream results for stream 0x10"));
  EXPECT_THAT(ResultFiles(dir),
              ElementsAre("ops_softmax_1.bin", "ops_softmax_3.bin", "ops_softmax_5.bin",
                          "vec_add_0.bin", "vec_add_2.bin", "vec_add_4.bin"));
  ExpectFilesOfTheirLaunches(o, dir,
                             {{"vec_add_0.bin", 0},
                              {"ops_softmax_1.bin", 1},
                              {"vec_add_2.bin", 2},
                              {"ops_softmax_3.bin", 3},
                              {"vec_add_4.bin", 4},
                              {"ops_softmax_5.bin", 5}});
  ExpectCleanAccounting(o);
}

TEST(DumpE2eTest, BelowDebugTheDumpsWriteNoLineAndTheSameFiles) {
  for (const char* level : {"0", "2"}) {
    SCOPED_TRACE(std::string("level ") + level);
    Scenario s;
    const DriverRun o = s.Drive(Concat(NamedStubs(), {"launch 1 5 16 dim=1", "launch 1 6 16 dim=2",
                                                      "launch 1 5 16 dim=3", "sync 5", "devsync"}),
                                {{env::kLogLevel, level}});
    for (const std::string& line : o.log) EXPECT_EQ(line.find("Dump"), std::string::npos) << line;
    EXPECT_THAT(o.LogStartingWith("DEBUG "), IsEmpty());
    EXPECT_THAT(ResultFiles(s.data_path()),
                ElementsAre("vec_add_0.bin", "vec_add_1.bin", "vec_add_2.bin"));
    ExpectFilesOfTheirLaunches(o, s.data_path(),
                               {{"vec_add_0.bin", 0}, {"vec_add_1.bin", 1}, {"vec_add_2.bin", 2}});
    ExpectCleanAccounting(o);
  }
}

// Collects result files while the application runs and removes each once seen, so the
// disk holds only a few 16 MiB files at a time.
class ResultCollector {
 public:
  explicit ResultCollector(std::string dir) : dir_(std::move(dir)), thread_([this] { Loop(); }) {}
  ~ResultCollector() { Stop(); }
  void Stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    Sweep();  // whatever the last moments wrote
  }
  const std::multiset<std::string>& names() const { return names_; }
  int wrong_sizes() const { return wrong_sizes_; }

 private:
  void Loop() {
    while (!stop_) {
      Sweep();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void Sweep() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir_, ec)) {
      const std::string name = entry.path().filename().string();
      if (!IsResultName(name)) continue;  // a file still being written
      if (fs::file_size(entry.path(), ec) != kBufferSize) ++wrong_sizes_;
      names_.insert(name);
      fs::remove(entry.path(), ec);
    }
  }

  // Kernel name, "_", launch number, ".bin". Matched by hand: a std::regex built on this
  // thread while the main thread builds its own trips the thread sanitizer inside the
  // uninstrumented standard library's locale handling.
  static bool IsResultName(const std::string& name) {
    const std::string suffix = ".bin";
    if (name.size() <= suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      return false;
    }
    const std::string stem = name.substr(0, name.size() - suffix.size());
    const size_t underscore = stem.rfind('_');
    if (underscore == std::string::npos || underscore == 0 || underscore + 1 == stem.size()) {
      return false;
    }
    for (size_t i = 0; i < stem.size(); ++i) {
      const char c = stem[i];
      const bool ok = i > underscore
                          ? (c >= '0' && c <= '9')
                          : (c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
      if (!ok) return false;
    }
    return true;
  }

  std::string dir_;
  std::atomic<bool> stop_{false};
  std::multiset<std::string> names_;
  int wrong_sizes_ = 0;
  std::thread thread_;
};

// Threads launch on their own streams and a shared one while synchronising their own:
// every recorded launch comes out as exactly one file under a name of its own.
TEST(DumpE2eTest, ConcurrentLaunchesAndSyncsWriteOneFilePerLaunch) {
  constexpr int kThreads = 8;
  constexpr int kLaunches = 40;
  Scenario s;
  ResultCollector files(s.data_path());
  const DriverRun o = s.Drive(Concat(NamedStubs(), {"concurrent 8 40 1 10"}),
                              {{env::kLogLevel, "1"}, {kSimCheapDevice, "1"}});
  files.Stop();
  ASSERT_EQ(o.out.size(), 3u);
  EXPECT_EQ(o.out[2], "concurrent launches=320 errors=0");
  // No WARNING and no sanitizer report; only the unload line stands outside the frame.
  for (const std::string& line : o.log) {
    EXPECT_EQ(line.rfind("HwCollector is automatically de-initialized", 0), 0u) << line;
  }

  std::multiset<std::string> expected;
  for (int i = 0; i < kThreads * kLaunches; ++i)
    expected.insert("vec_add_" + std::to_string(i) + ".bin");
  EXPECT_EQ(files.names(), expected);
  EXPECT_EQ(files.wrong_sizes(), 0);
  EXPECT_EQ(o.report["counter_launches"], static_cast<uint64_t>(kThreads * kLaunches));
  // The dumps of the threads run side by side, each staging one buffer at a time.
  ExpectCleanAccounting(o, 0, kThreads);
}

// A dump held inside its copy keeps no other stream waiting: another thread launches on
// another stream and synchronises it, and its file is written, while the held dump has
// not written its own yet. (A dump that kept the others waiting hangs to the timeout.)
TEST(DumpE2eTest, ADumpHeldInItsCopyLetsAnotherStreamLaunchAndSynchronise) {
  TempDir data;
  DriverOptions options;
  options.trace = Trace::kOn;
  options.launcher = {"timeout", "-s", "KILL", "60"};
  const DriverRun o = RunDriver(Concat(NamedStubs(), {"launch 1 5 24", "sync 5"}),
                                With(InstrumentingEnv(data.path()),
                                     {{"LD_PRELOAD", PreloadValue() + ":" + TUSKEL_HELD_COPY_SHIM},
                                      {"TUSKEL_TEST_HELD_COPY_STREAM", "77"}}),
                                options);
  ASSERT_TRUE(o.result.Exited(0)) << Describe(o.result);
  EXPECT_THAT(o.out,
              ElementsAre(testing::StartsWith("register rc=0"), testing::StartsWith("fnreg rc=0"),
                          "launch rc=0 args_intact=1", "sync rc=0"));
  EXPECT_THAT(o.log, Contains("held copy: launch=0 sync=0"));
  EXPECT_THAT(
      o.LogStartingWith("DEBUG Dumped "),
      ElementsAre(Dumped(data.path(), "vec_add_1.bin"), Dumped(data.path(), "vec_add_0.bin")));
  ExpectCounts(data.path() + "/vec_add_0.bin", StubKernelCounts("vec_add"));
  ExpectCounts(data.path() + "/vec_add_1.bin", StubKernelCounts("vec_add"));
  // Two dumps side by side: two staging buffers at once.
  ExpectCleanAccounting(o, 0, 2);
}

}  // namespace
}  // namespace test
}  // namespace tuskel
