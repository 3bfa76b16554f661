// What a data directory holds: result files of launches, named kernel + "_" + launch
// number + ".bin"; summed result files, kernel + ".sum.bin"; the manifests of the
// processes that wrote them; process directories, each holding one process's files;
// and the instrumentation's object files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/result_file.h"

namespace tuskel {
namespace cli {

using ResultName = result_file::Name;

struct DirectoryEntry {
  enum class Kind { kOther, kLaunch, kSummed, kManifest, kProcessDirectory };
  std::string name;  // file name inside the directory
  Kind kind = Kind::kOther;
  ResultName result;  // of a result file: its kernel, and the launch of a launch's file
};

// The entries of the directory sorted by name; false with the reason in *error. A
// process directory is a directory of that name, not a symbolic link to one: a link
// could lead to another run's files.
bool ListDirectory(const std::string& dir, std::vector<DirectoryEntry>* entries,
                   std::string* error);

// Whether dir names a directory (symbolic links followed); false with "no such
// directory", "not a directory" or the system's reason in *error.
bool IsDataDirectory(const std::string& dir, std::string* error);

// Whether the directory can be listed and holds an entry named like a result file,
// directly or in one of its process directories.
bool HoldsResultFiles(const std::string& dir);

}  // namespace cli
}  // namespace tuskel
