// The output directory patterns of tuskel record: every sequence, and the ones refused.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tools/job_rank.h"
#include "tools/output_pattern.h"

namespace tuskel {
namespace cli {
namespace {

// Checks how an output directory pattern is expanded and how the job and rank behind %j and %r are
// found. Context supplies fixed values for ExpandOutputPattern, so each expected string can be
// written out; the tests of unknown ranks replace its job_rank. FindJobRank takes its environment
// and its test for a process id as callbacks, so launchers are imitated with plain maps and
// nothing is read from the real environment. What it finds is then passed to JobRankDirectory.
PatternContext Context() {
  // Static because the lookup returns pointers into these strings, which must stay valid after
  // Context has returned. It is also why the lambda needs no capture.
  static const std::map<std::string, std::string> env = {
      {"RANK", "3"}, {"EMPTY", ""}, {"JOB", "j%p"}};
  PatternContext context;
  context.pid = 4242;
  context.host = "node7";
  context.job_rank = {"5", "17.0"};
  context.lookup = [](const std::string& name) -> const char* {
    auto it = env.find(name);
    // A null pointer means unset. EMPTY yields a pointer to an empty string instead, which is why
    // "r%q{EMPTY}x" expands to "rx" while an unset variable is an error.
    return it == env.end() ? nullptr : it->second.c_str();
  };
  return context;
}

TEST(OutputPattern, ExpandsEverySequence) {
  const struct {
    const char* pattern;
    // Sequences are consumed from left to right: in "%%p" the first two characters make one
    // percent sign, and the p left over is plain text, not a process id.
    const char* expanded;
  } kCases[] = {
      {"out", "out"},
      {"run-%p", "run-4242"},
      {"%h-%p", "node7-4242"},
      {"run/%q{RANK}/data", "run/3/data"},
      {"r%q{EMPTY}x", "rx"},
      {"%q{JOB}", "j%p"},  // a value is not expanded again
      {"100%%", "100%"},
      {"%%p", "%p"},
      {"%q{RANK}%q{RANK}", "33"},
      {"run-%j/rank-%r", "run-17.0/rank-5"},
  };
  for (const auto& c : kCases) {
    std::string out, error;
    EXPECT_TRUE(ExpandOutputPattern(c.pattern, Context(), &out, &error)) << c.pattern << error;
    EXPECT_EQ(out, c.expanded) << c.pattern;
  }
}

TEST(OutputPattern, RejectsUnsetVariablesAndUnknownSequences) {
  const struct {
    const char* pattern;
    const char* message_part;
  } kCases[] = {
      {"run/%q{SLURM_PROCID}", "SLURM_PROCID is not set"},
      {"%q{}", "needs the name"},
      {"%q{RANK", "{NAME}"},
      {"%qRANK", "{NAME}"},
      {"run-%", "at the end"},
      {"run-%x", "'%x'"},
      {"", "empty"},
  };
  for (const auto& c : kCases) {
    // The preset value shows whether a failed call wrote to its output. "run/%q{SLURM_PROCID}"
    // fails only after "run/" has been taken, so a partial result would be seen here.
    std::string out = "untouched", error;
    EXPECT_FALSE(ExpandOutputPattern(c.pattern, Context(), &out, &error)) << c.pattern;
    EXPECT_NE(error.find(c.message_part), std::string::npos) << c.pattern << ": " << error;
    EXPECT_EQ(out, "untouched") << c.pattern;
  }
}

TEST(OutputPattern, RejectsARankOrJobThatIsNotKnown) {
  const struct {
    JobRank job_rank;
    const char* pattern;
    // The full text is compared. An empty rank lists the variables that were looked for, whereas a
    // known rank without a job names that rank.
    const char* message;
  } kCases[] = {
      {{},
       "run/%r",
       "%r: the rank is not known (none of OMPI_COMM_WORLD_RANK, PMIX_RANK and "
       "PMI_RANK is set, nor SLURM_PROCID in a step of srun)"},
      {{},
       "run/%j",
       "%j: the job is not known (none of OMPI_COMM_WORLD_RANK, PMIX_RANK and "
       "PMI_RANK is set, nor SLURM_PROCID in a step of srun)"},
      {{"5", ""}, "run-%j/%r", "%j: the job of rank 5 is not known"},
  };
  for (const auto& c : kCases) {
    PatternContext context = Context();
    context.job_rank = c.job_rank;
    std::string out, error;
    EXPECT_FALSE(ExpandOutputPattern(c.pattern, context, &out, &error)) << c.pattern;
    EXPECT_EQ(error, c.message) << c.pattern;
  }
}

// A launcher's rank comes first; SLURM_PROCID counts only in a step of srun (which sets
// SLURM_STEP_ID) whose task (SLURM_TASK_PID, here 100) is this process or above it.
TEST(JobRank, TheFirstRankThatIsSetWinsAndSlurmProcidOnlyInAStepOfItsOwn) {
  using Env = std::map<std::string, std::string>;
  // Task 100 is the process id that the callback below accepts, so this step counts as the
  // caller's own until a row overrides it.
  const Env kSrunStep = {{"SLURM_JOB_ID", "7"}, {"SLURM_STEP_ID", "0"}, {"SLURM_TASK_PID", "100"}};
  // Takes env by value, so kSrunStep stays as it is, and an entry of more replaces one of the same
  // name: SLURM_TASK_PID 999 takes the place of 100 and the step is no longer the caller's.
  auto with = [](Env env, const Env& more) {
    for (const auto& [name, value] : more) env[name] = value;
    return env;
  };
  const struct {
    const char* label;
    Env env;
    // The job goes with the source of the rank. A Slurm step gives job id, dot, step id, as in
    // "7.0", which also serves PMI_RANK under srun; a PMIx namespace is used by its own name.
    // Characters unfit for a directory name become underscores: in "../a b" the leading dot, the
    // slash and the space are replaced and the second dot stays, giving "_._a_b".
    std::string rank, job;
  } kCases[] = {
      {"no job", {}, "", ""},
      {"mpirun",
       {{"OMPI_COMM_WORLD_RANK", "2"},
        {"OMPI_MCA_ess_base_jobid", "3827"},
        {"PMIX_RANK", "2"},
        {"PMIX_NAMESPACE", "3827"}},
       "2",
       "3827"},
      {"mpirun in a batch job, whose step's SLURM_PROCID is 0",
       {{"OMPI_COMM_WORLD_RANK", "2"},
        {"OMPI_MCA_ess_base_jobid", "3827"},
        {"SLURM_PROCID", "0"},
        {"SLURM_JOB_ID", "7"},
        {"SLURM_TASK_PID", "100"}},
       "2",
       "3827"},
      {"a batch script",
       {{"SLURM_PROCID", "0"}, {"SLURM_JOB_ID", "7"}, {"SLURM_TASK_PID", "100"}},
       "",
       ""},
      {"srun", with(kSrunStep, {{"SLURM_PROCID", "3"}}), "3", "7.0"},
      {"the environment of another process's step",
       with(kSrunStep, {{"SLURM_PROCID", "3"}, {"SLURM_TASK_PID", "999"}}), "", ""},
      {"srun --mpi=pmix",
       with(kSrunStep,
            {{"SLURM_PROCID", "3"}, {"PMIX_RANK", "3"}, {"PMIX_NAMESPACE", "slurm.pmix.7.0"}}),
       "3", "slurm.pmix.7.0"},
      {"srun --mpi=pmi2", with(kSrunStep, {{"SLURM_PROCID", "1"}, {"PMI_RANK", "1"}}), "1", "7.0"},
      {"PMI_RANK of an unknown job", {{"PMI_RANK", "4"}}, "4", ""},
      {"a rank that is no number is passed over",
       {{"OMPI_COMM_WORLD_RANK", "x"}, {"PMIX_RANK", "4"}, {"PMIX_NAMESPACE", "../a b"}},
       "4",
       "_._a_b"},
  };
  for (const auto& c : kCases) {
    // The lookup returns pointers into this map, so it has to outlive the FindJobRank call.
    const Env env = c.env;
    const JobRank found = FindJobRank(
        [&env](const std::string& name) -> const char* {
          auto it = env.find(name);
          return it == env.end() ? nullptr : it->second.c_str();
        },
        [](pid_t pid) { return pid == 100; });
    EXPECT_EQ(found.rank, c.rank) << c.label;
    EXPECT_EQ(found.job, c.job) << c.label;
    // Both parts are needed for a directory. The srun row gives "tuskel-job-7.0/rank-3", while
    // PMI_RANK alone has a rank but no job and gives an empty string.
    EXPECT_EQ(JobRankDirectory(found),
              c.rank.empty() || c.job.empty() ? "" : "tuskel-job-" + c.job + "/rank-" + c.rank)
        << c.label;
  }
}

}  // namespace
}  // namespace cli
}  // namespace tuskel
