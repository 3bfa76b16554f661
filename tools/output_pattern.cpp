#include "tools/output_pattern.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>

namespace tuskel {
namespace cli {
namespace {

constexpr char kRankSources[] =
    "none of OMPI_COMM_WORLD_RANK, PMIX_RANK and PMI_RANK is set, nor SLURM_PROCID in a "
    "step of srun";

}  // namespace

PatternContext ProcessPatternContext() {
  PatternContext context;
  context.pid = static_cast<long>(getpid());
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof(host) - 1) == 0) context.host = host;
  context.job_rank = ProcessJobRank();
  context.lookup = [](const std::string& name) { return std::getenv(name.c_str()); };
  return context;
}

bool ExpandOutputPattern(const std::string& pattern, const PatternContext& context,
                         std::string* out, std::string* error) {
  std::string result;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      result += pattern[i];
      continue;
    }
    if (i + 1 == pattern.size()) {
      *error = "'%' at the end of the output pattern (write %% for a percent sign)";
      return false;
    }
    char kind = pattern[++i];
    if (kind == '%') {
      result += '%';
    } else if (kind == 'p') {
      result += std::to_string(context.pid);
    } else if (kind == 'h') {
      if (context.host.empty()) {
        *error = "%h: the host name is unknown";
        return false;
      }
      result += context.host;
    } else if (kind == 'r') {
      if (context.job_rank.rank.empty()) {
        *error = std::string("%r: the rank is not known (") + kRankSources + ")";
        return false;
      }
      result += context.job_rank.rank;
    } else if (kind == 'j') {
      if (context.job_rank.job.empty()) {
        *error = context.job_rank.rank.empty()
                     ? std::string("%j: the job is not known (") + kRankSources + ")"
                     : "%j: the job of rank " + context.job_rank.rank + " is not known";
        return false;
      }
      result += context.job_rank.job;
    } else if (kind == 'q') {
      size_t close = pattern.find('}', i);
      if (i + 1 >= pattern.size() || pattern[i + 1] != '{' || close == std::string::npos) {
        *error = "%q must be followed by {NAME} in the output pattern";
        return false;
      }
      std::string name = pattern.substr(i + 2, close - i - 2);
      if (name.empty()) {
        *error = "%q{} needs the name of an environment variable";
        return false;
      }
      const char* value = context.lookup ? context.lookup(name) : nullptr;
      if (value == nullptr) {
        *error = "%q{" + name + "}: the environment variable " + name + " is not set";
        return false;
      }
      result += value;
      i = close;
    } else {
      *error = std::string("unknown sequence '%") + kind +
               "' in the output pattern (known: %p, %h, %r, %j, %q{NAME}, %%)";
      return false;
    }
  }
  if (result.empty()) {
    *error = "the output directory is empty";
    return false;
  }
  *out = result;
  return true;
}

}  // namespace cli
}  // namespace tuskel
