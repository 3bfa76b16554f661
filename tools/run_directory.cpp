#include "tools/run_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

namespace tuskel {
namespace cli {
namespace {

namespace fs = std::filesystem;

const char kPrefix[] = "tuskel-";
constexpr size_t kPrefixLength = sizeof(kPrefix) - 1;
constexpr size_t kMaxDigits = 10;
const char kJobPrefix[] = "tuskel-job-";
const char kRankPrefix[] = "rank-";

// N of a NAMEN name (decimal, at most ten digits), or nullopt.
std::optional<unsigned long long> NumberAfter(const std::string& prefix, const std::string& name) {
  if (name.rfind(prefix, 0) != 0 || name.size() == prefix.size() ||
      name.size() > prefix.size() + kMaxDigits ||
      name.find_first_not_of("0123456789", prefix.size()) != std::string::npos) {
    return std::nullopt;
  }
  return std::stoull(name.substr(prefix.size()));
}

// A directory, or a link to one, that the effective user owns; with its time.
bool OwnDirectory(const fs::path& path, fs::file_time_type* time) {
  // Only the user's own: in a directory that others may write into, a newer tuskel-N
  // (or a link of that name) could be anyone's.
  struct stat entry {};
  if (lstat(path.c_str(), &entry) != 0 || entry.st_uid != geteuid()) return false;
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return false;
  *time = fs::last_write_time(path, ec);
  return !ec;
}

struct Run {
  std::string name;
  fs::file_time_type time;
  unsigned long long n = 0;
  std::vector<std::pair<unsigned long long, std::string>> ranks;  // of a job, by rank
};

// The ranks of a job directory, and the time the job was written last.
void ReadRanks(Run* job) {
  std::error_code ec;
  for (fs::directory_iterator it(job->name, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::optional<unsigned long long> rank = NumberAfter(kRankPrefix, name);
    fs::file_time_type time;
    if (!rank || !OwnDirectory(it->path(), &time)) continue;
    job->ranks.push_back({*rank, name});
    job->time = std::max(job->time, time);
  }
  std::sort(job->ranks.begin(), job->ranks.end());
}

// The runs of the current directory, written last first, the larger N first among
// equals.
std::vector<Run> Runs() {
  std::vector<Run> runs;
  std::error_code ec;
  for (fs::directory_iterator it(".", ec), end; !ec && it != end; it.increment(ec)) {
    Run run;
    run.name = it->path().filename().string();
    std::optional<unsigned long long> n = RunDirectoryNumber(run.name);
    const bool job = run.name.rfind(kJobPrefix, 0) == 0 && run.name.size() > sizeof(kJobPrefix) - 1;
    if ((!n && !job) || !OwnDirectory(it->path(), &run.time)) continue;
    if (job) {
      ReadRanks(&run);
      if (run.ranks.empty()) continue;
    } else {
      run.n = *n;
    }
    runs.push_back(run);
  }
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) {
    return a.time != b.time ? a.time > b.time : a.n > b.n;
  });
  return runs;
}

}  // namespace

std::string RunDirectoryName(unsigned n) { return kPrefix + std::to_string(n); }

std::optional<unsigned long long> RunDirectoryNumber(const std::string& name) {
  // The size test must precede the look at the first digit. "tuskel-12" gives 12; "tuskel-",
  // "tuskel-0", "tuskel-07" and "tuskel-1a" give nullopt.
  if (name.rfind(kPrefix, 0) != 0 || name.size() == kPrefixLength || name[kPrefixLength] == '0' ||
      name.find_first_not_of("0123456789", kPrefixLength) != std::string::npos ||
      name.size() > kPrefixLength + kMaxDigits) {
    return std::nullopt;
  }
  return std::stoull(name.substr(kPrefixLength));
}

std::string NewestRunDirectory() {
  return NewestRunDirectory([](const std::string&) { return true; });
}

std::string NewestRunDirectory(const std::function<bool(const std::string&)>& accept) {
  for (const auto& run : Runs()) {
    if (run.ranks.empty() && accept(run.name)) return run.name;
  }
  return "";
}

std::vector<std::string> NewestRunDirectories(
    const std::function<bool(const std::string&)>& accept) {
  for (const auto& run : Runs()) {
    if (run.ranks.empty()) {
      if (accept(run.name)) return {run.name};
      continue;
    }
    std::vector<std::string> dirs;
    bool accepted = false;
    for (const auto& rank : run.ranks) {
      dirs.push_back(run.name + "/" + rank.second);
      accepted = accepted || accept(dirs.back());
    }
    if (accepted) return dirs;
  }
  return {};
}

}  // namespace cli
}  // namespace tuskel
