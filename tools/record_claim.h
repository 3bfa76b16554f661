// A rank's claim on its data directory: two ranks of one job that would write into one
// directory (the same -o expanded to the same path) are stopped before the second one's
// program starts, on one host or on several sharing the directory.
#pragma once

#include <string>

#include "tools/job_rank.h"

namespace tuskel {
namespace cli {

// Creates DIR/.tuskel-claim-JOB, naming the rank, host and pid, with O_EXCL: only one
// process can. Nothing to claim when the rank or job is unknown. Returns 0, or
// kExitFailure after printing the error when another process of the job holds the
// directory or the claim cannot be made.
int ClaimForRank(const std::string& dir, const JobRank& job_rank);

}  // namespace cli
}  // namespace tuskel
