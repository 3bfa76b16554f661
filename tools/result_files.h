// What a data directory holds: result files, named kernel + "_" + launch number +
// ".bin", and the instrumentation's object files.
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
  std::string name;                  // file name inside the directory
  std::optional<ResultName> result;  // set for a result file's name
};

// The entries of the directory sorted by name; false with the reason in *error.
bool ListDirectory(const std::string& dir, std::vector<DirectoryEntry>* entries,
                   std::string* error);

// Whether dir names a directory (symbolic links followed); false with "no such
// directory", "not a directory" or the system's reason in *error.
bool IsDataDirectory(const std::string& dir, std::string* error);

// Whether the directory can be listed and holds an entry named like a result file.
bool HoldsResultFiles(const std::string& dir);

}  // namespace cli
}  // namespace tuskel
