// This process's rank in a parallel job and the job's name, from the variables that job
// launchers set: the first that is set of OMPI_COMM_WORLD_RANK, PMIX_RANK, PMI_RANK, and
// SLURM_PROCID only inside a step of its own (mpirun in a batch job inherits the batch
// step's SLURM_PROCID, 0 for every rank).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace tuskel {
namespace cli {

struct JobRank {
  std::string rank;  // decimal, empty when unknown
  std::string job;   // usable as a file name, the same for every rank of a job; or empty
};

// Variables through lookup (null when unset); in_step(pid) tells whether pid is this
// process or one of its ancestors, as SLURM_TASK_PID must be inside a step of its own.
JobRank FindJobRank(const std::function<const char*(const std::string&)>& lookup,
                    const std::function<bool(pid_t)>& in_step);

// The same for this process and its environment.
JobRank ProcessJobRank();

// "tuskel-job-JOB/rank-RANK", the data directory of a rank when -o is not given; empty
// when the rank or the job is unknown.
std::string JobRankDirectory(const JobRank& job_rank);

}  // namespace cli
}  // namespace tuskel
