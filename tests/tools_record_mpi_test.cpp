// The README's recipe for a job of many processes, run under a real MPI launcher: each
// rank runs tuskel record with a -o pattern of its rank, so every rank records the demo
// into a directory of its own, which tuskel report then reads one by one and, as the
// README says, all at once through the shell's run/*.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/json.h"
#include "tests/support/process.h"
#include "tests/support/tools_record.h"

namespace tuskel {
namespace test {
namespace {

namespace fs = std::filesystem;

using ::testing::Contains;

std::string OnPath(const std::string& name) {
  RunResult found = Run({"sh", "-c", "command -v \"$0\"", name});
  std::vector<std::string> lines = SplitLines(found.out);
  return found.Exited(0) && !lines.empty() ? lines[0] : "";
}

std::vector<std::string> ResultFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".bin") {
      names.push_back(entry.path().filename().string());
      EXPECT_EQ(entry.file_size(), 16777216u) << entry.path();
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(MpiJob, EveryRankRecordsIntoADirectoryOfItsOwn) {
  if (OnPath("mpirun").empty())
    GTEST_SKIP() << "no mpirun on PATH (Open MPI's openmpi-bin provides it)";
  TempDir cwd;
  // The stand-ins first on PATH, and nothing preloaded into the launcher itself: only
  // tuskel record puts the collector into the ranks. A sanitizer build's ranks get the
  // sanitizer runtime that every process with a sanitized library needs.
  // Started by its name, as the README does: Open MPI started by its full path puts its
  // own directory first on the ranks' PATH, ahead of the stand-ins.
  std::vector<std::string> argv = {"mpirun", "--allow-run-as-root", "--oversubscribe", "-np", "2"};
  if (!SanitizerRuntime().empty())
    argv.insert(argv.end(), {"-x", "LD_PRELOAD=" + SanitizerRuntime()});
  argv.insert(argv.end(), {BinPath("tuskel"), "record", "--tool", "qdx", "-o", "run/rank-%r", "--",
                           BinPath("tuskel-demo")});
  RunResult job = tuskel::test::Run(argv, {PlainEnv(), cwd.path(), ""});
  ASSERT_TRUE(job.Exited(0)) << job.exit_code << "/" << job.term_signal << "\n" << job.err;

  EXPECT_EQ(RecordLines(job.err).size(), 2u) << job.err;
  std::map<std::string, Json> rank_totals;
  for (const std::string rank : {"0", "1"}) {
    SCOPED_TRACE("rank " + rank);
    const std::string dir = "run/rank-" + rank;
    EXPECT_THAT(RecordLines(job.err), Contains("tuskel record: 5 result files of 5 kernels in " +
                                               dir + " (2 of 2 device binaries instrumented)"))
        << job.err;
    EXPECT_EQ(
        ResultFiles(OnlyProcessDirectory(cwd.path() + "/" + dir)),
        std::vector<std::string>({"matmul_tile_1_3.bin", "matmul_tile_2_4.bin", "reduce_sum_2.bin",
                                  "softmax_fwd_1.bin", "vector_add_0.bin"}));

    RunResult report =
        tuskel::test::Run({BinPath("tuskel"), "report", "--json", dir}, {{}, cwd.path(), ""});
    ASSERT_TRUE(report.Exited(0)) << report.err;
    Json doc = JsonParser::Parse(report.out);
    EXPECT_EQ(doc["kernels"].size(), 5u);
    EXPECT_EQ(doc["problems"].size(), 0u);
    for (const auto& kernel : doc["kernels"].items) {
      for (const auto& launch : kernel["launches"].items) {
        EXPECT_GT(launch["nonzero"].U64(), 0u) << launch["file"].Str();
      }
    }
    rank_totals[rank] = doc;
  }

  // The whole job: both ranks, each kernel's total the sum of the ranks' totals and its
  // breakdown one entry per rank.
  RunResult job_report = tuskel::test::Run(
      {"sh", "-c", "\"$0\" report --json run/*", BinPath("tuskel")}, {{}, cwd.path(), ""});
  ASSERT_TRUE(job_report.Exited(0)) << job_report.err;
  Json doc = JsonParser::Parse(job_report.out);
  std::vector<std::string> dirs;
  for (const auto& d : doc["directories"].items) dirs.push_back(d.Str());
  EXPECT_EQ(dirs, std::vector<std::string>({"run/rank-0", "run/rank-1"}));
  ASSERT_EQ(doc["kernels"].size(), 5u);
  for (const auto& kernel : doc["kernels"].items) {
    SCOPED_TRACE(kernel["name"].Str());
    uint64_t ranks_sum = 0;
    std::vector<std::pair<uint64_t, std::string>> totals;  // each rank's total and directory
    for (const std::string rank : {"0", "1"}) {
      for (const auto& k : rank_totals[rank]["kernels"].items) {
        if (k["name"].Str() == kernel["name"].Str()) {
          ranks_sum += k["total"].U64();
          totals.push_back({k["total"].U64(), "run/rank-" + rank});
        }
      }
    }
    EXPECT_EQ(kernel["total"].U64(), ranks_sum);
    // The ranks side by side: the smaller and larger total, and the first rank with the
    // larger.
    ASSERT_EQ(totals.size(), 2u);
    const uint64_t low = std::min(totals[0].first, totals[1].first);
    const uint64_t high = std::max(totals[0].first, totals[1].first);
    const Json& spread = kernel["spread"];
    ASSERT_EQ(spread.type, Json::kObject);
    EXPECT_EQ(spread["processes"].text, "2");
    EXPECT_EQ(spread["min"].U64(), low);
    EXPECT_EQ(spread["max"].U64(), high);
    EXPECT_EQ(spread["max_process"]["directory"].Str(),
              totals[0].first == high ? totals[0].second : totals[1].second);
    EXPECT_GT(ranks_sum, 0u);
    EXPECT_EQ(kernel["directories"].size(), 2u);
    EXPECT_EQ(kernel["launches"].size(), 2u);
  }
}

}  // namespace
}  // namespace test
}  // namespace tuskel
