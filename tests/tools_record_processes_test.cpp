// `tuskel record` and the processes of its program: every process, forked or exec'd, keeps
// its files in a directory of its own with a manifest, nothing of one replaces another's,
// and --aggregate sets the summed mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/support/driver.h"
#include "tests/support/process.h"
#include "tests/support/summed.h"
#include "tests/support/tools_record.h"
#include "utils/collector_env.h"

namespace tuskel {
namespace test {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> RecordDriver(const std::vector<std::string>& commands,
                                      const std::vector<std::string>& options = {}) {
  std::vector<std::string> args = {"--tool", "poc", "-o", "run"};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {"--", BinPath("tuskel-rtdriver")});
  return Concat(args, Concat(NamedStubs(), commands));
}

// The result files of every process directory of the run, by the pid of its process.
std::map<uint64_t, std::vector<std::string>> FilesByProcess(const std::string& run) {
  std::map<uint64_t, std::vector<std::string>> files;
  for (const std::string& dir : ProcessDirectories(run)) {
    const auto process = run_layout::ParseProcessDirectoryName(dir.substr(run.size() + 1));
    files[process->pid];  // a directory without result files counts too
    for (const std::string& name : ResultFiles(dir))
      files[process->pid].push_back(dir + "/" + name);
  }
  return files;
}

TEST(RecordProcesses, TheProgramGetsTheRunLayoutAndAggregateSetsTheSummedMode) {
  TempDir cwd;
  for (const bool summed : {false, true}) {
    SCOPED_TRACE(summed ? "--aggregate kernel" : "per launch");
    std::vector<std::string> args = {"--tool", "poc", "--rewriter", "/bin/true"};
    if (summed) args.insert(args.end(), {"--aggregate", "kernel"});
    args.insert(args.end(), {"--", "/usr/bin/env"});
    const RunResult r = Record(args, RecordEnv(), cwd.path());
    ASSERT_TRUE(r.Exited(0)) << r.err;
    std::map<std::string, std::string> seen = EnvLines(r.out);
    EXPECT_EQ(seen[env::kProcessDirectory], "1");
    EXPECT_EQ(seen[env::kManifest], "1");
    EXPECT_EQ(seen.count(env::kAggregate) ? seen[env::kAggregate] : "unset",
              summed ? "kernel" : "unset");
  }
  const RunResult bad = Record({"--tool", "poc", "--aggregate", "launch", "--", "/bin/true"},
                               RecordEnv(), cwd.path());
  EXPECT_TRUE(bad.Exited(2)) << bad.exit_code;
  EXPECT_EQ(SplitLines(bad.err),
            std::vector<std::string>({"tuskel record: --aggregate must be kernel, not 'launch'"}));
}

// The child of a fork numbers its launches on from the parent's, as the parent does after
// the fork: both write a vec_add_1.bin, each in its own directory, and every launch's
// counts are there.
TEST(RecordProcesses, AForkingProgramKeepsEveryLaunchOfBothProcesses) {
  TempDir cwd;
  const RunResult r = Record(RecordDriver({"launch 1 5 16",
                                           "fork launch 1 5 16 dim=2;launch 1 6 16 "
                                           "dim=3;sync 5;sync 6",
                                           "launch 1 5 16 dim=4", "sync 5"}),
                             RecordEnv(), cwd.path());
  ASSERT_TRUE(r.Exited(0)) << r.err;
  EXPECT_THAT(SplitLines(r.out), ::testing::Contains("fork child=exit:0"));
  EXPECT_EQ(RecordLines(r.err), std::vector<std::string>({"tuskel record: 4 result files of 1 "
                                                          "kernel in run from 2 processes (1 of 1 "
                                                          "device binary instrumented)"}));
  const auto files = FilesByProcess(cwd.path() + "/run");
  ASSERT_EQ(files.size(), 2u);
  std::vector<std::vector<std::string>> names;
  for (const auto& [pid, paths] : files) {
    std::vector<std::string> own;
    for (const std::string& path : paths) own.push_back(path.substr(path.rfind('/') + 1));
    names.push_back(own);
  }
  // The parent launched blockDims 1 and 4, the child 2 and 3; which pid is whose is told by
  // the files.
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre(ElementsAre("vec_add_0.bin", "vec_add_1.bin"),
                                 ElementsAre("vec_add_1.bin", "vec_add_2.bin")));
  for (const auto& [pid, paths] : files) {
    const bool parent = paths.front().find("vec_add_0.bin") != std::string::npos;
    ExpectCounts(paths[0], StubKernelCounts("vec_add", parent ? 1 : 2));
    ExpectCounts(paths[1], StubKernelCounts("vec_add", parent ? 4 : 3));
  }
}

// A program that execs itself is two processes of one pid: the image before the exec ends
// without unloading the collector (its manifest has no end line), the new one starts
// anew from launch number 0. Both vec_add_0.bin stay.
TEST(RecordProcesses, AnExecingProgramKeepsTheFilesOfBothImages) {
  TempDir cwd;
  const RunResult r = Record(RecordDriver({"launch 1 5 16", "sync 5",
                                           "exec register dev " + DemoKernels() +
                                               ";fnreg h0 1 vec_add;launch 1 5 16 dim=2;sync 5"}),
                             RecordEnv(), cwd.path());
  ASSERT_TRUE(r.Exited(0)) << r.err;
  EXPECT_EQ(RecordLines(r.err), std::vector<std::string>({"tuskel record: 2 result files of 1 "
                                                          "kernel in run from 2 processes (2 of 2 "
                                                          "device binaries instrumented)"}));
  const std::vector<std::string> dirs = ProcessDirectories(cwd.path() + "/run");
  ASSERT_EQ(dirs.size(), 2u);
  std::vector<std::pair<uint64_t, std::string>> by_start;  // start time, directory
  for (const std::string& dir : dirs) {
    const auto process = run_layout::ParseProcessDirectoryName(dir.substr(dir.rfind('/') + 1));
    by_start.emplace_back(process->start_ns, dir);
  }
  std::sort(by_start.begin(), by_start.end());
  const std::string before = by_start[0].second;
  const std::string after = by_start[1].second;
  EXPECT_EQ(before.substr(0, before.rfind('-')), after.substr(0, after.rfind('-')))
      << "one pid, two images";
  ExpectCounts(before + "/vec_add_0.bin", StubKernelCounts("vec_add", 1));
  ExpectCounts(after + "/vec_add_0.bin", StubKernelCounts("vec_add", 2));
  ASSERT_EQ(Manifests(before).size(), 1u);
  ASSERT_EQ(Manifests(after).size(), 1u);
  EXPECT_EQ(ManifestLines(Manifests(before)[0]).back()["type"].Str(), "file");
  EXPECT_EQ(ManifestLines(Manifests(after)[0]).back()["type"].Str(), "end");
}

// The demo summed: one file per kernel, which the summary counts as the run's result files.
TEST(RecordProcesses, TheDemoSummedLeavesOneFilePerKernel) {
  TempDir cwd;
  const RunResult r = Record({"--tool", "qdx", "--aggregate", "kernel", "-o", "run", "--",
                              BinPath("tuskel-demo"), "--launches", "25"},
                             RecordEnv(), cwd.path());
  ASSERT_TRUE(r.Exited(0)) << r.err;
  EXPECT_EQ(RecordLines(r.err), std::vector<std::string>({"tuskel record: 5 result files of 5 "
                                                          "kernels in run (2 of 2 device "
                                                          "binaries instrumented)"}));
  const std::string dir = OnlyProcessDirectory(cwd.path() + "/run");
  EXPECT_THAT(ResultFiles(dir),
              ElementsAre("matmul_tile_1.sum.bin", "matmul_tile_2.sum.bin", "reduce_sum.sum.bin",
                          "softmax_fwd.sum.bin", "vector_add.sum.bin"));
  ASSERT_EQ(Manifests(dir).size(), 1u);
  uint64_t summed = 0;
  for (const Json& line : ManifestLines(Manifests(dir)[0])) {
    if (line["type"].Str() == "file") summed += line["launches"].U64();
  }
  EXPECT_EQ(summed, 25u);
}

}  // namespace
}  // namespace test
}  // namespace tuskel
