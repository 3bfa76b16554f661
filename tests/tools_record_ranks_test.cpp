// The ranks of a job under tuskel record, with the variables a job launcher sets: each
// rank's default directory in the job's directory, which tuskel report without
// arguments reads whole, and two ranks of one job that -o sends into one directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/json.h"
#include "tests/support/process.h"
#include "tests/support/tools_record.h"

namespace tuskel {
namespace test {
namespace {

namespace fs = std::filesystem;

EnvChanges RankEnv(const std::string& job, const std::string& rank) {
  EnvChanges env = RecordEnv();
  env["OMPI_COMM_WORLD_RANK"] = rank;
  env["OMPI_MCA_ess_base_jobid"] = job;
  return env;
}

RunResult RecordDemo(const std::vector<std::string>& output, const EnvChanges& env,
                     const std::string& cwd) {
  std::vector<std::string> args = {"--tool", "poc", "--rewriter", StandInDir() + "/llvm-bolt"};
  args.insert(args.end(), output.begin(), output.end());
  args.insert(args.end(), {"--", BinPath("tuskel-demo")});
  return Record(args, env, cwd);
}

TEST(RecordRanks, EachRankGetsADirectoryInItsJobsAndReportReadsTheNewestJobWhole) {
  TempDir cwd;
  // An older run, then a job of three ranks started in no particular order.
  ASSERT_TRUE(RecordDemo({}, RecordEnv(), cwd.path()).Exited(0));
  for (const std::string rank : {"2", "0", "1"}) {
    RunResult r = RecordDemo({}, RankEnv("3827", rank), cwd.path());
    ASSERT_TRUE(r.Exited(0)) << Describe(r);
    EXPECT_EQ(RecordLines(r.err).back(),
              "tuskel record: 5 result files of 5 kernels in tuskel-job-3827/rank-" + rank +
                  " (2 of 2 device binaries instrumented)");
  }
  EXPECT_EQ(Entries(cwd.path()), std::vector<std::string>({"tuskel-1", "tuskel-job-3827"}));

  RunResult report =
      tuskel::test::Run({BinPath("tuskel"), "report", "--json"}, {{}, cwd.path(), ""});
  ASSERT_TRUE(report.Exited(0)) << Describe(report);
  const Json doc = JsonParser::Parse(report.out);
  std::vector<std::string> dirs;
  for (const auto& dir : doc["directories"].items) dirs.push_back(dir.Str());
  EXPECT_EQ(dirs, std::vector<std::string>({"tuskel-job-3827/rank-0", "tuskel-job-3827/rank-1",
                                            "tuskel-job-3827/rank-2"}));
  ASSERT_EQ(doc["kernels"].size(), 5u);
  for (const auto& kernel : doc["kernels"].items) {
    EXPECT_EQ(kernel["launches"].size(), 3u) << kernel["name"].Str();
  }
}

TEST(RecordRanks, TwoRanksOfAJobNeverShareADirectory) {
  TempDir cwd;
  const std::vector<std::string> kOutput = {"-o", "run"};
  ASSERT_TRUE(RecordDemo(kOutput, RankEnv("41", "0"), cwd.path()).Exited(0));

  // Rank 1 of the same job, sent into rank 0's directory: refused before its program.
  RunResult second = Record(
      {"--tool", "poc", "--rewriter", "/bin/true", "-o", "run", "--", "sh", "-c", "echo ran > ran"},
      RankEnv("41", "1"), cwd.path());
  EXPECT_TRUE(second.Exited(1)) << Describe(second);
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
  ASSERT_EQ(RecordLines(second.err).size(), 1u) << second.err;
  EXPECT_THAT(
      RecordLines(second.err)[0],
      ::testing::MatchesRegex(
          "tuskel record: data directory run is taken by rank 0 on host " + std::string(host) +
          ", pid [0-9]+ of job 41; give each rank a directory of its own \\(for "
          "example -o 'run/rank-%r'\\)"));
  EXPECT_FALSE(fs::exists(cwd.path() + "/ran"));

  // A later job may use the directory again, and -o with %r keeps its ranks apart.
  EXPECT_TRUE(RecordDemo(kOutput, RankEnv("42", "1"), cwd.path()).Exited(0));
  for (const std::string rank : {"0", "1"}) {
    RunResult r = RecordDemo({"-o", "run-%j/rank-%r"}, RankEnv("43", rank), cwd.path());
    EXPECT_TRUE(r.Exited(0)) << Describe(r);
    EXPECT_TRUE(
        fs::exists(OnlyProcessDirectory(cwd.path() + "/run-43/rank-" + rank) + "/vector_add_0.bin"))
        << rank;
  }
}

// srun's rank counts inside its own step only: here the step's task is the test process,
// an ancestor of the launcher. Without SLURM_STEP_ID (a batch script) there is no rank.
TEST(RecordRanks, SlurmProcidIsARankOnlyInsideAStepOfItsOwn) {
  TempDir cwd;
  EnvChanges step = RecordEnv();
  step["SLURM_JOB_ID"] = "9";
  step["SLURM_STEP_ID"] = "2";
  step["SLURM_PROCID"] = "3";
  step["SLURM_TASK_PID"] = std::to_string(getpid());
  const std::vector<std::string> kArgs = {"--tool",    "poc", "--rewriter",
                                          "/bin/true", "--",  "/bin/true"};
  RunResult in_step = Record(kArgs, step, cwd.path());
  EXPECT_TRUE(in_step.Exited(0)) << Describe(in_step);
  EXPECT_TRUE(fs::is_directory(cwd.path() + "/tuskel-job-9.2/rank-3"));

  EnvChanges batch = step;
  batch["SLURM_STEP_ID"] = std::nullopt;
  std::vector<std::string> args = {"-o", "run/%r"};
  args.insert(args.end(), kArgs.begin(), kArgs.end());
  RunResult in_batch = Record(args, batch, cwd.path());
  EXPECT_TRUE(in_batch.Exited(2)) << Describe(in_batch);
  EXPECT_THAT(in_batch.err, ::testing::HasSubstr("-o: %r: the rank is not known"));
}

}  // namespace
}  // namespace test
}  // namespace tuskel
