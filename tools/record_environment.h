// The environment of the recorded program: this process's own, with the collector's
// variables set from the options and the collector library first in LD_PRELOAD.
#pragma once

#include <string>
#include <vector>

#include "tools/record_filters.h"
#include "tools/record_options.h"

namespace tuskel {
namespace cli {

// What the program's collector is given besides the options.
struct CollectorSetup {
  std::string tool;      // poc or qdx
  std::string rewriter;  // full path
  std::string library;   // full path of the collector library
  std::string dir;       // the data directory
  LaunchFilters filters;
};

// NAME=VALUE entries for execve.
std::vector<std::string> ChildEnvironment(const RecordOptions& options,
                                          const CollectorSetup& setup);

}  // namespace cli
}  // namespace tuskel
