#include "tools/run_directory.h"

#include <filesystem>
#include <system_error>

namespace tuskel {
namespace cli {
namespace {

namespace fs = std::filesystem;

const char kPrefix[] = "tuskel-";
constexpr size_t kPrefixLength = sizeof(kPrefix) - 1;
constexpr size_t kMaxDigits = 10;

}  // namespace

std::string RunDirectoryName(unsigned n) { return kPrefix + std::to_string(n); }

std::optional<unsigned long long> RunDirectoryNumber(const std::string& name) {
  if (name.rfind(kPrefix, 0) != 0 || name.size() == kPrefixLength || name[kPrefixLength] == '0' ||
      name.find_first_not_of("0123456789", kPrefixLength) != std::string::npos ||
      name.size() > kPrefixLength + kMaxDigits) {
    return std::nullopt;
  }
  return std::stoull(name.substr(kPrefixLength));
}

std::string NewestRunDirectory() {
  std::error_code ec;
  std::string best;
  fs::file_time_type best_time;
  unsigned long long best_n = 0;
  for (fs::directory_iterator it(".", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::optional<unsigned long long> n = RunDirectoryNumber(name);
    if (!n) continue;
    std::error_code status_ec;
    if (!it->is_directory(status_ec)) continue;
    fs::file_time_type time = fs::last_write_time(it->path(), status_ec);
    if (status_ec) continue;
    if (best.empty() || time > best_time || (time == best_time && *n > best_n)) {
      best = name;
      best_time = time;
      best_n = *n;
    }
  }
  return best;
}

}  // namespace cli
}  // namespace tuskel
