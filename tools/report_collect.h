// The one place where the entries of the data directories become result files of
// processes: the files directly in each directory named and in its process
// directories, each file matched with its line in its process's manifest.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/kernel_filter.h"
#include "tools/manifest.h"
#include "tools/report_model.h"

namespace tuskel {
namespace cli {

// One result file of a kernel.
struct ResultFile {
  size_t directory = 0;  // index into Report::directories
  size_t process = 0;    // index into Report::processes
  bool summed = false;
  uint32_t launch = 0;  // of a per-launch file
  std::string path;     // inside the directory: name, or process directory/name
  std::optional<ManifestFile> described;
};

struct CollectedFiles {
  // By kernel, each kernel's files by process, launches before summed files, then by
  // launch number.
  std::map<std::string, std::vector<ResultFile>> by_kernel;
  std::vector<size_t> left_out;  // result files the filter left out, per directory
};

// Adds the processes, other files, manifests and the problems of unreadable manifests
// and process directories to report; false with *error (naming the directory) when a
// directory named cannot be listed.
bool CollectResultFiles(const std::vector<std::string>& dirs, const KernelFilter& filter,
                        Report* report, CollectedFiles* files, std::string* error);

}  // namespace cli
}  // namespace tuskel
