/*
 * Looks into data directories, with result_file::Parse deciding from the name alone which entries
 * are result files. Failures come back as error codes or false, not as filesystem exceptions.
 */
#include "tools/result_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace tuskel {
namespace cli {

namespace fs = std::filesystem;

bool ListDirectory(const std::string& dir, std::vector<DirectoryEntry>* entries,
                   std::string* error) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // When the directory cannot be opened, *entries keeps its old content.
  if (ec) {
    *error = ec.message();
    return false;
  }
  entries->clear();
  while (it != fs::directory_iterator()) {
    DirectoryEntry entry;
    entry.name = it->path().filename().string();
    entry.result = result_file::Parse(entry.name);
    entries->push_back(std::move(entry));
    it.increment(ec);
    if (ec) break;
  }
  // A failed increment also ends the loop, so a partial listing is told from a complete one here.
  if (ec) {
    *error = ec.message();
    return false;
  }
  // Directory order is unspecified. The comparison is by bytes: "k_10.bin" comes before "k_2.bin".
  std::sort(entries->begin(), entries->end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  return true;
}

bool IsDataDirectory(const std::string& dir, std::string* error) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    *error = errno == ENOENT ? "no such directory" : std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = "not a directory";
    return false;
  }
  return true;
}

bool HoldsResultFiles(const std::string& dir) {
  std::error_code ec;
  // Stops at the first match; an error ends the loop and yields false.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (result_file::Parse(it->path().filename().string())) return true;
  }
  return false;
}

}  // namespace cli
}  // namespace tuskel
