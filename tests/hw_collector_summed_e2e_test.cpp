// The summed mode end to end: the same program recorded launch by launch and summed per
// kernel gives, counter by counter, the same counts; a kernel's launches on a stream share
// one device buffer; and a buffer that a launch on its way shares stays with the launches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/driver.h"
#include "tests/support/summed.h"
#include "tests/support/tools_record.h"
#include "utils/collector_env.h"
#include "utils/result_file.h"

namespace tuskel {
namespace test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const EnvChanges kSummed = {{env::kAggregate, "kernel"}};

// The per-launch result files in dir, by kernel.
std::map<std::string, std::vector<std::string>> PerLaunchFiles(const std::string& dir) {
  std::map<std::string, std::vector<std::string>> files;
  for (const std::string& name : Entries(dir)) {
    if (auto parsed = result_file::Parse(name)) files[parsed->kernel].push_back(dir + "/" + name);
  }
  return files;
}

// The summed result files in dir, by kernel.
std::map<std::string, std::string> SummedFiles(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const std::string& name : Entries(dir)) {
    if (auto kernel = result_file::ParseSummed(name)) files[*kernel] = dir + "/" + name;
  }
  return files;
}

// The launches the manifest's last line of each summed file says it sums.
std::map<std::string, uint64_t> SummedLaunches(const std::string& dir) {
  std::map<std::string, uint64_t> launches;
  const std::vector<std::string> manifests = Manifests(dir);
  EXPECT_EQ(manifests.size(), 1u) << dir;
  if (manifests.size() != 1) return launches;
  for (const Json& line : ManifestLines(manifests[0])) {
    if (line["type"].Str() == "file") launches[line["kernel"].Str()] = line["launches"].U64();
  }
  return launches;
}

// Runs the program once in each mode, each into a data directory of its own, and compares
// each kernel's summed file with the sum of its per-launch files over every byte. Answers
// the summed run.
DriverRun CompareModes(const std::vector<std::string>& commands, const DriverOptions& options,
                       const EnvChanges& extra = {}, uint64_t host_max_alive = 1) {
  TempDir per_launch;
  TempDir summed;
  const EnvChanges cheap = With(extra, {{kSimCheapDevice, "1"}});
  const DriverRun each =
      RunDriver(commands, With(InstrumentingEnv(per_launch.path()), cheap), options);
  const DriverRun sums =
      RunDriver(commands, With(With(InstrumentingEnv(summed.path()), cheap), kSummed), options);
  EXPECT_TRUE(each.result.Exited(0)) << each.result.err.substr(0, 4000);
  EXPECT_TRUE(sums.result.Exited(0)) << sums.result.err.substr(0, 4000);

  const auto launches = PerLaunchFiles(per_launch.path());
  // Summed files always lie in the directory of their process.
  const std::string summed_dir = OnlyProcessDirectory(summed.path());
  const auto files = SummedFiles(summed_dir);
  EXPECT_THAT(PerLaunchFiles(summed_dir), IsEmpty());
  std::set<std::string> launched, summed_kernels;
  for (const auto& entry : launches) launched.insert(entry.first);
  for (const auto& entry : files) summed_kernels.insert(entry.first);
  EXPECT_EQ(summed_kernels, launched);
  const std::map<std::string, uint64_t> counted = SummedLaunches(summed_dir);
  for (const auto& [kernel, path] : files) {
    SCOPED_TRACE(kernel);
    EXPECT_EQ(FileSize(path), kBufferSize);
    const std::map<uint64_t, uint64_t> expected = SummedWords(launches.at(kernel));
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(NonZeroWords(path), expected);
    EXPECT_EQ(counted.count(kernel) ? counted.at(kernel) : 0, launches.at(kernel).size());
  }
  ExpectCleanAccounting(sums, 0, host_max_alive);
  EXPECT_EQ(sums.report["counter_launches"], each.report["counter_launches"]);
  return sums;
}

// The demo's five kernels on its two streams, with a synchronisation of both streams after
// every 1,000 launches: each summed file is written anew by every synchronisation that adds
// to it, and the device never holds more than one buffer per stream and kernel.
TEST(SummedE2eTest, DemoSumsEqualItsPerLaunchFilesCounterByCounter) {
  DriverOptions demo;
  demo.program = "tuskel-demo";
  const DriverRun run = CompareModes({"--launches", "2400"}, demo);
  EXPECT_EQ(run.report["counter_launches"], 2400u);
  EXPECT_EQ(run.report["counter_buffers_max_alive"], 5u);
}

// Four threads launch one kernel, alternately on a stream of their own and on a stream
// they share, and synchronise their own streams as they go; the device synchronisation at
// the end takes the shared stream's record.
TEST(SummedE2eTest, ThreadsOnTheirOwnAndOnASharedStreamSumWhatTheyLaunched) {
  // Each thread stages the buffers of its own synchronisations.
  DriverOptions traced;
  traced.trace = Trace::kOn;
  const DriverRun run =
      CompareModes(Concat(NamedStubs(), {"concurrent 4 60 1 7 dim=3"}), traced, {}, 4);
  ASSERT_FALSE(run.out.empty());
  EXPECT_EQ(run.out.back(), "concurrent launches=240 errors=0");
  EXPECT_EQ(run.report["counter_launches"], 240u);
  // Only the device synchronisation at the end takes the shared stream's record: all 120
  // launches on it, of four threads, shared one buffer.
  std::set<std::string> shared;
  size_t on_shared = 0;
  for (const TraceLine& launch : run.Calls("rtKernelLaunch")) {
    if (launch["stream"] != "0x3e7") continue;
    ++on_shared;
    shared.insert(launch["buffer"]);
  }
  EXPECT_EQ(on_shared, 120u);
  EXPECT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared.count("none"), 0u);
  // Four own streams and the shared one; threads that find the shared stream's record not
  // begun yet at the same moment each make a buffer, and all but one give theirs back
  // before launching with it.
  EXPECT_LE(run.report["counter_buffers_max_alive"], 5u + 3u);
}

// With the launch filters the summed file sums only the launches they let through.
TEST(SummedE2eTest, LaunchFiltersApplyFirst) {
  CompareModes(Concat(NamedStubs(), {"launch 1 5 16", "launch 1 5 16 dim=2", "launch 1 5 16 dim=4",
                                     "launch 1 6 16 dim=8", "sync 5", "devsync"}),
               DriverOptions{}, {{env::kLaunchSkip, "1"}, {env::kLaunchCount, "2"}});
}

EnvChanges Interleaved(const char* variable, const char* mode) {
  return {{"LD_PRELOAD", PreloadValue() + ":" + TUSKEL_SYNC_DURING_LAUNCH_SHIM},
          {variable, mode},
          {env::kAggregate, "kernel"}};
}

// The buffer every launch of the run found, and when the runtime saw it released: after
// how many synchronisations of the given function.
struct BufferUse {
  std::set<std::string> found;
  std::vector<std::pair<int, std::string>> released;
};

BufferUse UseOfBuffers(const DriverRun& o, const std::string& sync_function) {
  BufferUse use;
  int syncs = 0;
  for (const std::string& text : o.trace) {
    const TraceLine line = ParseTraceLine(text);
    if (line.function == sync_function) ++syncs;
    if (line.function == "rtKernelLaunch") use.found.insert(line["buffer"]);
    if (line.function == "rtFree") use.released.emplace_back(syncs, line["ptr"]);
  }
  return use;
}

// A launch of the kernel that another thread makes after the synchronisation's point, on
// the same stream, shares the buffer: the synchronisation leaves it, and the next one
// writes both launches' counts.
TEST(SummedE2eTest, ALaunchAfterTheSynchronisationBeganKeepsTheSharedBufferForTheNext) {
  Scenario s;
  const DriverRun o = s.Drive(Concat(NamedStubs(), {"launch 1 5 24", "sync 5", "sync 5"}),
                              Interleaved("TUSKEL_TEST_LAUNCH_DURING_SYNC", "1"));
  ASSERT_EQ(o.Calls("rtKernelLaunch").size(), 2u);
  const BufferUse use = UseOfBuffers(o, "rtStreamSynchronize");
  ASSERT_EQ(use.found.size(), 1u);
  EXPECT_NE(*use.found.begin(), "none");
  EXPECT_THAT(use.released, ElementsAre(std::make_pair(2, *use.found.begin())));
  std::vector<uint64_t> twice = StubKernelCounts("vec_add", 2);
  ExpectCounts(OnlyProcessDirectory(s.data_path()) + "/vec_add.sum.bin", twice);
  EXPECT_EQ(o.report["counter_buffers_max_alive"], 1u);
  ExpectCleanAccounting(o);
}

// A synchronisation that another thread makes while a launch that shares the buffer is on
// its way to the runtime leaves the buffer alone: the launch finds it live, the next launch
// of the kernel shares it too, and the application's own synchronisation writes both.
TEST(SummedE2eTest, ASynchronisationDuringALaunchLeavesItsSharedBuffer) {
  for (const char* mode : {"stream", "device"}) {
    SCOPED_TRACE(mode);
    Scenario s;
    const DriverRun o =
        s.Drive(Concat(NamedStubs(), {"launch 1 5 24", "launch 1 5 24 dim=2", "sync 5"}),
                Interleaved("TUSKEL_TEST_SYNC_DURING_LAUNCH", mode));
    const BufferUse use = UseOfBuffers(o, "rtStreamSynchronize");
    ASSERT_EQ(use.found.size(), 1u);
    EXPECT_NE(*use.found.begin(), "none");
    ASSERT_EQ(use.released.size(), 1u);
    EXPECT_EQ(use.released[0].second, *use.found.begin());
    // Released by the last synchronisation of the stream, the application's.
    EXPECT_EQ(use.released[0].first, static_cast<int>(o.Calls("rtStreamSynchronize").size()));
    ExpectCounts(OnlyProcessDirectory(s.data_path()) + "/vec_add.sum.bin",
                 StubKernelCounts("vec_add", 3));
    ExpectCleanAccounting(o);
  }
}

// TUSKEL_AGGREGATE's values: "kernel" sums, with its INFO line; unset or empty records
// every launch on its own without a word; any other value is a WARNING and records every
// launch on its own.
TEST(SummedE2eTest, AggregateValues) {
  const struct {
    std::optional<std::string> value;
    std::vector<std::string> lines;
    std::vector<std::string> files;
  } kCases[] = {
      {"kernel", {"INFO Aggregate is set to: kernel"}, {"vec_add.sum.bin"}},
      {std::nullopt, {}, {"vec_add_0.bin", "vec_add_1.bin"}},
      {"", {}, {"vec_add_0.bin", "vec_add_1.bin"}},
      {"Kernel",
       {"WARNING TUSKEL_AGGREGATE 'Kernel' is not one of: kernel; every launch is recorded on "
        "its own"},
       {"vec_add_0.bin", "vec_add_1.bin"}},
      {"kernel ",
       {"WARNING TUSKEL_AGGREGATE 'kernel ' is not one of: kernel; every launch is recorded on "
        "its own"},
       {"vec_add_0.bin", "vec_add_1.bin"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value ? "'" + *c.value + "'" : "unset");
    Scenario s;
    const DriverRun o = s.Drive(Concat(NamedStubs(), {"launch 1 5 16", "launch 1 5 16", "sync 5"}),
                                {{env::kAggregate, c.value}});
    std::vector<std::string> lines;
    for (const std::string& line : o.log) {
      if (line.find("Aggregate") != std::string::npos ||
          line.find(env::kAggregate) != std::string::npos) {
        lines.push_back(line);
      }
    }
    EXPECT_EQ(lines, c.lines);
    const bool summed = c.value && *c.value == env::kAggregateKernel;
    EXPECT_EQ(ResultFiles(summed ? OnlyProcessDirectory(s.data_path()) : s.data_path()), c.files);
  }
}

}  // namespace
}  // namespace test
}  // namespace tuskel
