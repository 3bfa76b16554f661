/*
 * Works out which rank of a parallel job the process is and turns that into a relative directory
 * name. FindJobRank reads the variables and asks about processes only through its two callbacks,
 * so it can run without a real job; ProcessJobRank supplies getenv and an ancestor check.
 * JobRankDirectory then joins the rank with the job's name, which FileNameOf has already made fit
 * for a path.
 */
#include "tools/job_rank.h"

#include <unistd.h>

#include <cstdlib>

#include "tools/proc_stat.h"

namespace tuskel {
namespace cli {
namespace {

bool IsDecimal(const char* text) {
  if (text == nullptr || *text == '\0') return false;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

// Anything but letters, digits and ._+@- becomes '_', and a leading '.' too, so that a
// job's name is one plain file name.
std::string FileNameOf(const std::string& text) {
  std::string name;
  for (char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '+' || c == '@' || c == '-';
    name += plain ? c : '_';
  }
  // A name of ".." becomes "_." and so cannot lead to a parent directory.
  if (!name.empty() && name[0] == '.') name[0] = '_';
  return name;
}

}  // namespace

JobRank FindJobRank(const std::function<const char*(const std::string&)>& lookup,
                    const std::function<bool(pid_t)>& in_step) {
  auto value = [&lookup](const char* name) -> std::string {
    const char* v = lookup(name);
    return v != nullptr ? v : "";
  };
  // A step of its own: srun sets SLURM_STEP_ID (a batch script has none), and its task
  // is this process or one above it.
  std::string slurm_step;
  const char* task = lookup("SLURM_TASK_PID");
  // IsDecimal also refuses null, so strtol gets digits only. With job 4711 and step 0 the result
  // is "4711.0"; it stays empty unless every condition holds, and that bars SLURM_PROCID below.
  if (!value("SLURM_STEP_ID").empty() && !value("SLURM_JOB_ID").empty() && IsDecimal(task) &&
      in_step(static_cast<pid_t>(std::strtol(task, nullptr, 10)))) {
    slurm_step = value("SLURM_JOB_ID") + "." + value("SLURM_STEP_ID");
  }
  const struct {
    const char* rank;
    std::string job;
  } kSources[] = {
      {"OMPI_COMM_WORLD_RANK", !value("OMPI_MCA_ess_base_jobid").empty()
                                   ? value("OMPI_MCA_ess_base_jobid")
                                   : value("PMIX_NAMESPACE")},
      {"PMIX_RANK", value("PMIX_NAMESPACE")},
      {"PMI_RANK", slurm_step},
      {"SLURM_PROCID", slurm_step},
  };
  JobRank found;
  for (const auto& source : kSources) {
    const char* rank = lookup(source.rank);
    // An unset or non-decimal value passes the turn to the next variable, so the order of kSources
    // is the order of preference.
    if (!IsDecimal(rank)) continue;
    if (std::string(source.rank) == "SLURM_PROCID" && slurm_step.empty()) continue;
    found.rank = rank;
    // PMI_RANK outside a step still yields a rank, but with an empty job, for which
    // JobRankDirectory returns an empty string.
    found.job = FileNameOf(source.job.empty() ? slurm_step : source.job);
    break;
  }
  return found;
}

JobRank ProcessJobRank() {
  return FindJobRank([](const std::string& name) { return std::getenv(name.c_str()); },
                     [](pid_t pid) {
                       if (pid == getpid()) return true;
                       for (const ProcessStat& ancestor : Ancestors(getpid())) {
                         if (ancestor.pid == pid) return true;
                       }
                       return false;
                     });
}

std::string JobRankDirectory(const JobRank& job_rank) {
  if (job_rank.rank.empty() || job_rank.job.empty()) return "";
  return "tuskel-job-" + job_rank.job + "/rank-" + job_rank.rank;
}

}  // namespace cli
}  // namespace tuskel
