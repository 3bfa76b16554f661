#include "tools/record_summary.h"

#include <optional>
#include <set>
#include <vector>

#include "tools/cli.h"
#include "tools/record_options.h"
#include "tools/record_output_dir.h"
#include "tools/zero_file.h"
#include "utils/data_directory.h"
#include "utils/object_file.h"
#include "utils/result_file.h"
#include "utils/run_layout.h"

namespace tuskel {
namespace cli {
namespace {

std::string Count(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// What the run wrote, told by the files: the collector writes object_N.o for every
// device binary registered, object_N-inst.o for every one the rewriter instrumented,
// and a result file for every recorded launch (or, summed, for every kernel).
struct RunFiles {
  size_t results = 0;
  size_t all_zero = 0;  // result files without a single counter
  std::set<std::string> kernels;
  size_t registered = 0;
  size_t instrumented = 0;
  size_t processes = 0;  // process directories
};

// The files this run wrote, as paths relative to DIR: those new in DIR itself, and every
// file of each process directory that is new in it (each process of the run makes its
// own). False with the reason in *error when DIR cannot be read.
bool RunFileNames(const std::string& dir, const DirectorySnapshot& before,
                  std::vector<std::string>* names, size_t* processes, std::string* error) {
  if (!FilesWrittenSince(dir, before, names, error)) return false;
  for (const auto& entry : SnapshotDirectory(dir)) {
    const std::string& name = entry.first;
    if (before.count(name) > 0 || !run_layout::ParseProcessDirectoryName(name)) continue;
    std::vector<std::string> files;
    std::string ignored;
    if (!FilesWrittenSince(dir + "/" + name, {}, &files, &ignored)) continue;
    ++*processes;
    for (const auto& file : files) names->push_back(name + "/" + file);
  }
  return true;
}

std::string BaseName(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

RunFiles CountRunFiles(const std::string& dir, const std::vector<std::string>& paths) {
  RunFiles files;
  for (const auto& path : paths) {
    const std::string name = BaseName(path);
    std::optional<std::string> kernel = result_file::ParseSummed(name);
    if (!kernel) {
      if (auto result = result_file::Parse(name)) kernel = result->kernel;
    }
    if (kernel) {
      ++files.results;
      files.kernels.insert(*kernel);
      if (CheckZeroContent(dir + "/" + path) == ZeroContent::kAllZero) ++files.all_zero;
    } else if (auto kind = object_file::Classify(name)) {
      if (*kind == object_file::Kind::kRegistered) ++files.registered;
      if (*kind == object_file::Kind::kInstrumented) ++files.instrumented;
    }
  }
  return files;
}

std::string InstrumentedPart(const RunFiles& files) {
  // Without this case the text would read "0 of 0 device binaries"; with 3 registered and 2
  // instrumented it is "2 of 3 device binaries instrumented".
  if (files.registered == 0) return "no device binary instrumented";
  return std::to_string(files.instrumented) + " of " +
         Count(files.registered, "device binary", "device binaries") + " instrumented";
}

// " from N processes" when more than one process of the run wrote files.
std::string ProcessesPart(const RunFiles& files) {
  if (files.processes < 2) return "";
  return " from " + std::to_string(files.processes) + " processes";
}

// Why the collector wrote nothing into the directory, if it refused it: judged again by
// the same rule, on the same directory, now that the program is done.
std::string Refusal(const std::string& dir) {
  const std::string path = DataPathOf(dir);
  const utils::DataDirectoryCheck check = utils::CheckDataDirectory(path);
  if (check.result != utils::DataDirectoryCheck::Result::kRefused) return "";
  return "the collector refused " + RefusedDirectory(check, path);
}

std::string NoResultCause(const std::string& dir, const RunFiles& files, const RunEnd& end) {
  const std::string refusal = Refusal(dir);
  if (!refusal.empty()) return refusal;
  if (end.term_signal != 0) {
    return "the program was ended by signal " + std::to_string(end.term_signal) +
           " before it synchronised its launches";
  }
  if (files.registered == 0) {
    return "the program registered no device binary (does it use the device runtime?)";
  }
  if (files.instrumented == 0) {
    return "no device binary was instrumented (see the warnings above; check --tool and "
           "--rewriter)";
  }
  if (end.filtered) {
    return "the kernel and launch filters left out every launch, or no stream or device "
           "synchronisation succeeded after the launches";
  }
  return "no stream or device synchronisation succeeded after the launches";
}

}  // namespace

void PrintSummary(const std::string& dir, const DirectorySnapshot& before, const RunEnd& end) {
  std::vector<std::string> names;
  std::string error;
  size_t processes = 0;
  if (!RunFileNames(dir, before, &names, &processes, &error)) {
    PrintError(kRecordCommand, "cannot read " + dir + ": " + error);
    return;
  }
  RunFiles files = CountRunFiles(dir, names);
  files.processes = processes;
  if (files.results == 0) {
    PrintError(kRecordCommand,
               "no launch was recorded in " + dir + ": " + NoResultCause(dir, files, end));
    return;
  }
  PrintError(kRecordCommand, Count(files.results, "result file", "result files") + " of " +
                                 Count(files.kernels.size(), "kernel", "kernels") + " in " + dir +
                                 ProcessesPart(files) + " (" + InstrumentedPart(files) + ")");
  if (files.all_zero == 0) return;
  const bool one = files.all_zero == 1;
  PrintError(kRecordCommand,
             std::to_string(files.all_zero) + " of " + Count(files.results, "launch", "launches") +
                 " wrote no counter (" +
                 (one ? "an all-zero result file" : "all-zero result files") + "); " +
                 (one ? "the kernel it ran was" : "the kernels they ran were") +
                 " most likely not instrumented");
}

}  // namespace cli
}  // namespace tuskel
