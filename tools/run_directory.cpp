/*
 * Makes and parses the names of numbered run directories and picks the newest in the current
 * directory. The search collects the candidates that pass the name, owner and type checks, sorts
 * them, and offers them to accept until one is taken.
 */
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
// sizeof counts the final NUL: 8 - 1 = 7.
constexpr size_t kPrefixLength = sizeof(kPrefix) - 1;
// Ten digits reach at most 9999999999, so std::stoull cannot overflow.
constexpr size_t kMaxDigits = 10;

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
  struct Run {
    std::string name;
    fs::file_time_type time;
    unsigned long long n = 0;
  };
  std::vector<Run> runs;
  std::error_code ec;
  for (fs::directory_iterator it(".", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::optional<unsigned long long> n = RunDirectoryNumber(name);
    if (!n) continue;
    // Only the user's own: in a directory that others may write into, a newer tuskel-N
    // (or a link of that name) could be anyone's.
    struct stat entry {};
    // lstat takes the owner of a link itself, not of its target.
    if (lstat(it->path().c_str(), &entry) != 0 || entry.st_uid != geteuid()) continue;
    std::error_code status_ec;
    // This check follows links, so a link to a directory passes.
    if (!it->is_directory(status_ec)) continue;
    fs::file_time_type time = fs::last_write_time(it->path(), status_ec);
    if (status_ec) continue;
    runs.push_back({name, time, *n});
  }
  // Written last first, the larger N first among equals.
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) {
    return a.time != b.time ? a.time > b.time : a.n > b.n;
  });
  for (const auto& run : runs) {
    if (accept(run.name)) return run.name;
  }
  return "";
}

}  // namespace cli
}  // namespace tuskel
