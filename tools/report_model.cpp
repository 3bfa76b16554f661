// What the report's writers share: kernel names as shown, files as the report names them.
#include "tools/report_model.h"

namespace tuskel {
namespace cli {

std::string DisplayName(const std::string& name) { return name.empty() ? "(unnamed)" : name; }

std::string Report::Location(size_t directory, const std::string& name) const {
  if (directories.size() == 1) return name.empty() ? directories[0] : name;
  if (name.empty()) return directories[directory];
  return directories[directory] + "/" + name;
}

size_t Report::ResultFiles() const {
  size_t n = 0;
  for (const auto& kernel : kernels) n += kernel.launches.size();
  return n;
}

}  // namespace cli
}  // namespace tuskel
