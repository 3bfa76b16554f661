// tuskel record under a real Slurm scheduler: a one-node cluster of its own
// (tools_record_slurm_cluster.sh, stopped at the end of every test), four ranks under
// srun, each into its rank's directory of the job, read side by side by tuskel report;
// the signals slurmstepd sends to every process of the step, received once by each
// rank's program; a failing rank's status; and a signal death as the scheduler records
// it. Skipped, with the reason, where the Slurm and munge daemons are not installed or
// the test is not root (the daemons run as root).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/json.h"
#include "tests/support/process.h"
#include "tests/support/tools_record.h"

namespace tuskel {
namespace test {
namespace {

namespace fs = std::filesystem;

std::string OnPath(const std::string& name) {
  RunResult found = tuskel::test::Run({"sh", "-c", "command -v \"$0\"", name});
  std::vector<std::string> lines = SplitLines(found.out);
  return found.Exited(0) && !lines.empty() ? lines[0] : "";
}

class SlurmCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the Slurm daemons of the test cluster run as root";
    for (const char* program :
         {"munged", "slurmctld", "slurmd", "srun", "sbatch", "scancel", "scontrol", "squeue"}) {
      if (OnPath(program).empty()) {
        GTEST_SKIP() << "no " << program
                     << " on PATH (Debian's slurm-wlm, slurmctld, slurmd, slurm-client and munge "
                        "provide the cluster)";
      }
    }
    // munged wants every directory on the way to its socket open to all.
    fs::permissions(cluster_parent_.path(), fs::perms::owner_all | fs::perms::group_read |
                                                fs::perms::group_exec | fs::perms::others_read |
                                                fs::perms::others_exec);
    cluster_ = cluster_parent_.path() + "/cluster";
    RunResult started = tuskel::test::Run({kScript, "start", cluster_});
    started_ = true;
    ASSERT_TRUE(started.Exited(0)) << Describe(started);
    conf_ = SplitLines(started.out).back();
  }

  void TearDown() override {
    if (!started_) return;
    RunResult stopped = tuskel::test::Run({kScript, "stop", cluster_});
    EXPECT_TRUE(stopped.Exited(0)) << Describe(stopped);
    EXPECT_FALSE(fs::exists(cluster_));
  }

  // A client command of the cluster, in the test's directory, ended after two minutes
  // (an srun whose daemons died would wait for ever).
  RunResult Client(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"timeout", "-k", "5", "120"});
    EnvChanges env = RecordEnv();
    env["SLURM_CONF"] = conf_;
    env["LD_PRELOAD"] = std::nullopt;  // only the tasks get the sanitizer runtime
    return tuskel::test::Run(argv, {env, cwd_.path(), ""});
  }

  // srun of n tasks, each tuskel record of command.
  RunResult Srun(int n, const std::vector<std::string>& command) {
    std::vector<std::string> argv = {"srun",
                                     "-n",
                                     std::to_string(n),
                                     "--export",
                                     "ALL,LD_PRELOAD=" + SanitizerRuntime(),
                                     BinPath("tuskel"),
                                     "record",
                                     "--tool",
                                     "poc",
                                     "--rewriter",
                                     StandInDir() + "/llvm-bolt",
                                     "--"};
    argv.insert(argv.end(), command.begin(), command.end());
    return Client(argv);
  }

  // What scontrol tells of the job's end, e.g. "ExitCode=0:11".
  std::string JobExitCode(const std::string& job) {
    RunResult shown = Client({"scontrol", "show", "job", job});
    std::istringstream words(shown.out);
    std::string word;
    while (words >> word) {
      if (word.rfind("ExitCode=", 0) == 0) return word;
    }
    return "no ExitCode in: " + Describe(shown);
  }

  static constexpr const char* kScript = TUSKEL_SLURM_CLUSTER_SCRIPT;
  TempDir cwd_, cluster_parent_;
  std::string cluster_, conf_;
  bool started_ = false;
};

std::string JobIdOf(const std::string& dir_name) {  // tuskel-job-JOB.STEP
  const std::string job = dir_name.substr(std::string("tuskel-job-").size());
  return job.substr(0, job.find('.'));
}

TEST_F(SlurmCluster, FourRanksUnderSrunEachRecordIntoTheirRanksDirectory) {
  RunResult job = Srun(4, {BinPath("tuskel-demo")});
  ASSERT_TRUE(job.Exited(0)) << Describe(job);
  std::vector<std::string> entries = Entries(cwd_.path());
  ASSERT_EQ(entries.size(), 1u) << ::testing::PrintToString(entries);
  const std::string job_dir = entries[0];
  EXPECT_THAT(job_dir, ::testing::MatchesRegex("tuskel-job-[0-9]+\\.0"));
  EXPECT_EQ(Entries(cwd_.path() + "/" + job_dir),
            std::vector<std::string>({"rank-0", "rank-1", "rank-2", "rank-3"}));
  for (int rank = 0; rank < 4; ++rank) {
    EXPECT_THAT(
        RecordLines(job.err),
        ::testing::Contains("tuskel record: 5 result files of 5 kernels in " + job_dir + "/rank-" +
                            std::to_string(rank) + " (2 of 2 device binaries instrumented)"))
        << job.err;
  }

  RunResult report =
      tuskel::test::Run({BinPath("tuskel"), "report", "--json"}, {{}, cwd_.path(), ""});
  ASSERT_TRUE(report.Exited(0)) << Describe(report);
  const Json doc = JsonParser::Parse(report.out);
  EXPECT_EQ(doc["directories"].size(), 4u);
  ASSERT_EQ(doc["kernels"].size(), 5u);
  for (const auto& kernel : doc["kernels"].items) {
    SCOPED_TRACE(kernel["name"].Str());
    ASSERT_EQ(kernel["directories"].size(), 4u);
    // The demo does the same on every rank: four equal shares.
    for (const auto& share : kernel["directories"].items) {
      EXPECT_EQ(share["launches"].U64(), 1u);
      EXPECT_EQ(4 * share["total"].U64(), kernel["total"].U64());
    }
  }
  EXPECT_EQ(JobExitCode(JobIdOf(job_dir)), "ExitCode=0:0");
}

// scancel --signal has slurmstepd signal every process of the step: each rank's program
// gets each signal once, and no rank's launcher is ended by SIGUSR1.
TEST_F(SlurmCluster, EveryRanksProgramReceivesTheSchedulersSignalsOnce) {
  RunResult job;
  std::thread step([&]() {
    job = Srun(4, {"sh", "-c", "exec \"$0\" signals.$SLURM_PROCID", TUSKEL_SIGNAL_COUNTER});
  });
  auto logs = [this]() {
    std::vector<std::string> texts;
    for (int rank = 0; rank < 4; ++rank) {
      texts.push_back(ReadFileText(cwd_.path() + "/signals." + std::to_string(rank)));
    }
    return texts;
  };
  // Until every rank's log holds the line (a minute at most).
  auto wait_all = [&](const std::string& line) {
    for (int i = 0; i < 6000; ++i) {
      bool all = true;
      for (const auto& text : logs()) all = all && text.find(line) != std::string::npos;
      if (all) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "not every rank logged " << line;
    return false;
  };
  std::string job_id;
  if (wait_all("READY ")) {
    job_id = SplitLines(Client({"squeue", "-h", "-o", "%A"}).out).at(0);
    for (const char* signal_name : {"USR1", "TERM"}) {
      RunResult sent = Client({"scancel", "--signal", signal_name, job_id});
      EXPECT_TRUE(sent.Exited(0)) << Describe(sent);
      wait_all(std::string("\n") + signal_name + "\n");
    }
  }
  // Each launcher (the parent of its rank's program) is told to end its program.
  for (const auto& text : logs()) {
    std::istringstream ready(text.substr(text.find("READY ") + 6));
    pid_t program = 0, group = 0, launcher = 0;
    ready >> program >> group >> launcher;
    if (launcher > 0) kill(launcher, SIGRTMIN);
  }
  step.join();
  EXPECT_TRUE(job.Exited(0)) << Describe(job);
  for (const auto& text : logs()) {
    std::vector<std::string> lines = SplitLines(text);
    ASSERT_FALSE(lines.empty());
    lines.erase(lines.begin());  // READY
    EXPECT_EQ(lines, std::vector<std::string>({"USR1", "TERM", "END"})) << text;
  }
  EXPECT_EQ(RecordLines(job.err).size(), 4u) << job.err;
  if (!job_id.empty()) {
    EXPECT_EQ(JobExitCode(job_id), "ExitCode=0:0");
  }
}

TEST_F(SlurmCluster, AFailingRankAndASignalDeathAreWhatTheSchedulerRecords) {
  RunResult failing = Srun(4, {"sh", "-c", "[ \"$SLURM_PROCID\" != 2 ] || exit 3"});
  EXPECT_TRUE(failing.Exited(3)) << Describe(failing);
  EXPECT_EQ(RecordLines(failing.err).size(), 4u) << failing.err;

  // A batch job whose script is tuskel record of a program that dies by SIGSEGV. Only
  // tuskel record and its program get a sanitizer build's runtime, with SIGSEGV left to
  // its default.
  const EnvChanges segv = RecordEnvWithDefaultSegv();
  const std::string script = cwd_.path() + "/segv.sh";
  std::ofstream(script) << "#!/bin/sh\nLD_PRELOAD='" << SanitizerRuntime() << "' ASAN_OPTIONS='"
                        << *segv.at("ASAN_OPTIONS") << "' TSAN_OPTIONS='"
                        << *segv.at("TSAN_OPTIONS") << "' exec '" << BinPath("tuskel")
                        << "' record --tool poc --rewriter /bin/true -o run -- sh -c 'ulimit -c "
                           "0; kill -SEGV $$'\n";
  fs::permissions(script, fs::perms::owner_all);
  RunResult batch = Client({"sbatch", "--parsable", "--wait", "-o", "segv.out", script});
  EXPECT_FALSE(batch.Exited(0)) << Describe(batch);
  const std::string job_id = SplitLines(batch.out).at(0);
  EXPECT_EQ(JobExitCode(job_id), "ExitCode=0:11");
  EXPECT_THAT(ReadFileText(cwd_.path() + "/segv.out"),
              ::testing::HasSubstr("tuskel record: no launch was recorded in run: the program "
                                   "was ended by signal 11"));
}

}  // namespace
}  // namespace test
}  // namespace tuskel
