/*
 * Sorts what a directory holds into kinds by the form of the names, without opening any of the
 * files. ListDirectory sends each entry through Classify, and HoldsResultFiles uses it for the
 * directory and, if need be, for the process directories one level down. IsDataDirectory follows
 * symbolic links, which Classify refuses for process directories.
 */
#include "tools/result_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "utils/run_layout.h"

namespace tuskel {
namespace cli {

namespace fs = std::filesystem;

namespace {

using Kind = DirectoryEntry::Kind;

void Classify(const fs::directory_entry& it, DirectoryEntry* entry) {
  if (std::optional<ResultName> launch = result_file::Parse(entry->name)) {
    entry->kind = Kind::kLaunch;
    entry->result = *launch;
  } else if (std::optional<std::string> kernel = result_file::ParseSummed(entry->name)) {
    entry->kind = Kind::kSummed;
    entry->result.kernel = *kernel;
  } else if (run_layout::ParseManifestFileName(entry->name)) {
    entry->kind = Kind::kManifest;
  } else if (run_layout::ParseProcessDirectoryName(entry->name)) {
    std::error_code ec;
    // symlink_status does not follow a link, so a link stays kOther, as does an entry whose status
    // cannot be read.
    if (it.symlink_status(ec).type() == fs::file_type::directory) {
      entry->kind = Kind::kProcessDirectory;
    }
  }
}

bool IsResult(Kind kind) { return kind == Kind::kLaunch || kind == Kind::kSummed; }

}  // namespace

bool ListDirectory(const std::string& dir, std::vector<DirectoryEntry>* entries,
                   std::string* error) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    *error = ec.message();
    return false;
  }
  // Cleared only once the directory is open: a failed open leaves the caller's old entries.
  entries->clear();
  while (it != fs::directory_iterator()) {
    DirectoryEntry entry;
    entry.name = it->path().filename().string();
    Classify(*it, &entry);
    entries->push_back(std::move(entry));
    it.increment(ec);
    // An error while reading leaves ec set, so a partial listing returns false, its entries
    // unsorted.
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
  std::vector<DirectoryEntry> entries;
  std::string error;
  if (!ListDirectory(dir, &entries, &error)) return false;
  // The names at hand are tried first, so process directories are opened only when none matches.
  for (const auto& entry : entries) {
    if (IsResult(entry.kind)) return true;
  }
  for (const auto& entry : entries) {
    if (entry.kind != Kind::kProcessDirectory) continue;
    std::vector<DirectoryEntry> inside;
    // One that cannot be listed is passed over; a later one may still hold results.
    if (!ListDirectory((fs::path(dir) / entry.name).string(), &inside, &error)) continue;
    for (const auto& file : inside) {
      if (IsResult(file.kind)) return true;
    }
  }
  return false;
}

}  // namespace cli
}  // namespace tuskel
