#include "tools/record_summary.h"

#include <set>
#include <vector>

#include "tools/cli.h"
#include "tools/record_options.h"
#include "tools/result_files.h"

namespace tuskel {
namespace cli {
namespace {

std::string Plural(size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

}  // namespace

void PrintSummary(const std::string& dir, int term_signal) {
  std::vector<DirectoryEntry> entries;
  std::string error;
  if (!ListDirectory(dir, &entries, &error)) {
    PrintError(kRecordCommand, "cannot read " + dir + ": " + error);
    return;
  }
  size_t results = 0, objects = 0, instrumented = 0;
  std::set<std::string> kernels;
  for (const auto& entry : entries) {
    if (entry.result) {
      ++results;
      kernels.insert(entry.result->kernel);
    } else if (entry.name.rfind("object_", 0) == 0) {
      ++objects;
      if (entry.name.size() > 7 && entry.name.compare(entry.name.size() - 7, 7, "-inst.o") == 0) {
        ++instrumented;
      }
    }
  }
  if (results > 0) {
    PrintError(kRecordCommand, Plural(results, "result file") + " of " +
                                   Plural(kernels.size(), "kernel") + " in " + dir);
    return;
  }
  std::string cause;
  if (term_signal != 0) {
    cause = "the program was ended by signal " + std::to_string(term_signal) +
            " before it synchronised its launches";
  } else if (objects == 0) {
    cause = "the program registered no device binary (does it use the device runtime?)";
  } else if (instrumented == 0) {
    cause =
        "no device binary was instrumented (see the warnings above; check --tool and "
        "--rewriter)";
  } else {
    cause = "no stream or device synchronisation succeeded after the launches";
  }
  PrintError(kRecordCommand, "no launch was recorded in " + dir + ": " + cause);
}

}  // namespace cli
}  // namespace tuskel
