// What a data directory holds: result files, named kernel + "_" + launch number +
// ".bin", and the instrumentation's object files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/rt_memory.h"

namespace tuskel {
namespace cli {

constexpr uint64_t kResultFileSize = tuskel::kCounterBufferSize;

struct ResultName {
  std::string kernel;
  uint32_t launch = 0;
};

// The kernel and launch number of a result file's name, or nullopt for any other name.
// The number has the collector's form: decimal, no sign, no leading zero, 32 bits.
std::optional<ResultName> ParseResultName(const std::string& file_name);

struct DirectoryEntry {
  std::string name;                  // file name inside the directory
  std::optional<ResultName> result;  // set for a result file's name
};

// The entries of the directory sorted by name; false with the reason in *error.
bool ListDirectory(const std::string& dir, std::vector<DirectoryEntry>* entries,
                   std::string* error);

}  // namespace cli
}  // namespace tuskel
