#include "tools/result_files.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace tuskel {
namespace cli {

namespace fs = std::filesystem;

std::optional<ResultName> ParseResultName(const std::string& file_name) {
  const std::string suffix = ".bin";
  if (file_name.size() <= suffix.size() ||
      file_name.compare(file_name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return std::nullopt;
  }
  std::string stem = file_name.substr(0, file_name.size() - suffix.size());
  size_t underscore = stem.rfind('_');
  if (underscore == std::string::npos) return std::nullopt;
  std::string digits = stem.substr(underscore + 1);
  if (digits.empty() || digits.size() > 10 || (digits.size() > 1 && digits[0] == '0') ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint64_t number = std::stoull(digits);
  if (number > UINT32_MAX) return std::nullopt;
  ResultName name;
  name.kernel = stem.substr(0, underscore);
  name.launch = static_cast<uint32_t>(number);
  return name;
}

bool ListDirectory(const std::string& dir, std::vector<DirectoryEntry>* entries,
                   std::string* error) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    *error = ec.message();
    return false;
  }
  entries->clear();
  while (it != fs::directory_iterator()) {
    DirectoryEntry entry;
    entry.name = it->path().filename().string();
    entry.result = ParseResultName(entry.name);
    entries->push_back(std::move(entry));
    it.increment(ec);
    if (ec) break;
  }
  if (ec) {
    *error = ec.message();
    return false;
  }
  std::sort(entries->begin(), entries->end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  return true;
}

}  // namespace cli
}  // namespace tuskel
