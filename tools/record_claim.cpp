#include "tools/record_claim.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/cli.h"
#include "tools/record_options.h"
#include "utils/file_io.h"

namespace tuskel {
namespace cli {
namespace {

std::string HostName() {
  char host[HOST_NAME_MAX + 1] = {};
  return gethostname(host, sizeof(host) - 1) == 0 ? host : "?";
}

// "rank R on host H, pid P" from a claim, or "another process" when it cannot be read.
std::string Claimant(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "another process";
  char buffer[512];
  const utils::ReadOutcome outcome = utils::ReadUpTo(fd, buffer, sizeof(buffer));
  close(fd);
  std::string text(buffer, static_cast<size_t>(outcome.bytes));
  const size_t end = text.find('\n');
  if (outcome.error != 0 || end == std::string::npos || text.rfind("rank ", 0) != 0) {
    return "another process";
  }
  return text.substr(0, end);
}

}  // namespace

int ClaimForRank(const std::string& dir, const JobRank& job_rank) {
  if (job_rank.rank.empty() || job_rank.job.empty()) return 0;
  const std::string path = dir + "/.tuskel-claim-" + job_rank.job;
  const std::string claim = "rank " + job_rank.rank + " on host " + HostName() + ", pid " +
                            std::to_string(getpid()) + "\n";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST) {
    PrintError(kRecordCommand, "data directory " + dir + " is taken by " + Claimant(path) +
                                   " of job " + job_rank.job + "; give each rank a directory " +
                                   "of its own (for example -o 'run/rank-%r')");
    return kExitFailure;
  }
  const bool written =
      fd >= 0 && write(fd, claim.data(), claim.size()) == static_cast<ssize_t>(claim.size());
  const int error = errno;
  if (fd >= 0) close(fd);
  if (!written) {
    PrintError(kRecordCommand, "cannot claim data directory " + dir + " for rank " + job_rank.rank +
                                   ": " + std::strerror(error));
    return kExitFailure;
  }
  return 0;
}

}  // namespace cli
}  // namespace tuskel
