/*
 * Lists each data directory and then the process directories inside it, and sorts their entries
 * into processes, problems, other files and per-kernel result files. For each listed directory a
 * Unit first reads the manifests and registers a process for each readable one, since ProcessOf
 * can only match a result file against manifests already read. Processes are passed around as
 * indices into Report::processes, which is only appended to here, so an index stays valid while
 * the vector grows. The files of each kernel are sorted once, after the last directory, when their
 * process indices are settled.
 */
#include "tools/report_collect.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>

#include "tools/result_files.h"

namespace tuskel {
namespace cli {
namespace {

namespace fs = std::filesystem;
using Kind = DirectoryEntry::Kind;

struct ReadManifestFile {
  std::string name;
  Manifest manifest;
  size_t process = 0;
};

// The files of one directory that one process, or several with their manifests, wrote
// into: a directory named, or a process directory inside it.
class Unit {
 public:
  // report is borrowed and must outlive the Unit. An empty subdirectory means the directory named
  // itself.
  Unit(size_t directory, std::string subdirectory, Report* report)
      : directory_(directory), subdirectory_(std::move(subdirectory)), report_(report) {}

  std::string Path(const std::string& name) const {
    return subdirectory_.empty() ? name : subdirectory_ + "/" + name;
  }

  void ReadManifests(const std::string& dir, const std::vector<DirectoryEntry>& entries) {
    for (const auto& entry : entries) {
      if (entry.kind != Kind::kManifest) continue;
      ReadManifestFile read;
      read.name = entry.name;
      std::string error;
      // An unreadable manifest is a problem, not a failure: it registers no process, and files
      // that only it lists take the fallbacks at the end of ProcessOf.
      if (!ReadManifest((fs::path(dir) / entry.name).string(), &read.manifest, &error)) {
        report_->problems.push_back({directory_, Path(entry.name), error});
        continue;
      }
      ++report_->manifests;
      const Manifest& m = read.manifest;
      if (m.bad_lines > 0) {
        report_->problems.push_back(
            {directory_, Path(entry.name),
             std::to_string(m.bad_lines) + (m.bad_lines == 1 ? " line" : " lines") +
                 " not understood and left out (first: " + m.first_bad + ")"});
      }
      // The index has to be taken before the move below, because AddProcess copies the name and
      // the process description out of read.
      read.process = AddProcess(&read);
      manifests_.push_back(std::move(read));
    }
  }

  // The process of a result file and its manifest line: of the manifest that lists it
  // (the one that wrote it last, should several), else of the directory's one manifest
  // or of the directory.
  size_t ProcessOf(const std::string& file_name, std::optional<ManifestFile>* described) {
    const std::string name = FileKey(file_name);
    const ReadManifestFile* best = nullptr;
    for (const auto& read : manifests_) {
      auto it = read.manifest.files.find(name);
      if (it == read.manifest.files.end()) continue;
      // The later dump time wins, and on a tie the manifest read later: with times 5, 9 and 9 the
      // third is chosen.
      if (best == nullptr ||
          it->second.dump_time_ns >= best->manifest.files.at(name).dump_time_ns) {
        best = &read;
      }
    }
    if (best != nullptr) {
      *described = best->manifest.files.at(name);
      return best->process;
    }
    // A lone manifest's process also takes files that it does not list, and described then stays
    // empty. With several manifests nothing tells whose the file is, so it goes to the undescribed
    // process.
    if (manifests_.size() == 1) return manifests_.front().process;
    return Undescribed();
  }

  bool HasManifests() const { return !manifests_.empty(); }

  // The process of the directory's files that no manifest describes.
  size_t Undescribed() {
    // Added on first use and then shared, so a directory gets at most one such process, and none
    // when no file needs it.
    if (!undescribed_) undescribed_ = AddProcess(nullptr);
    return *undescribed_;
  }

 private:
  size_t AddProcess(const ReadManifestFile* read) {
    Process process;
    process.directory = directory_;
    process.subdirectory = subdirectory_;
    if (read != nullptr) {
      process.manifest = read->name;
      process.end = read->manifest.end;
      if (const auto& described = read->manifest.process) {
        process.described = described;
        process.host = described->host;
        // A pid too large for the signed field is left unset instead of wrapping to a negative
        // number.
        if (described->pid <= static_cast<uint64_t>(INT64_MAX)) {
          process.pid = static_cast<int64_t>(described->pid);
        }
        process.rank = described->Rank();
      }
    }
    report_->processes.push_back(std::move(process));
    return report_->processes.size() - 1;
  }

  size_t directory_;
  std::string subdirectory_;
  Report* report_;
  std::vector<ReadManifestFile> manifests_;
  std::optional<size_t> undescribed_;
};

void CollectUnit(const std::string& dir, const std::vector<DirectoryEntry>& entries,
                 const KernelFilter& filter, Unit* unit, size_t directory, Report* report,
                 CollectedFiles* files, bool nested) {
  unit->ReadManifests(dir, entries);
  // A directory named, as the report has always read it, is a process even when it
  // holds no result file; a run's directory holds only its processes' directories.
  const bool run_directory = std::any_of(entries.begin(), entries.end(), [](const auto& e) {
    return e.kind == Kind::kProcessDirectory;
  });
  // A process directory without a manifest gets its process only when ProcessOf is asked about a
  // kept result file.
  if (!nested && !run_directory && !unit->HasManifests()) unit->Undescribed();
  for (const auto& entry : entries) {
    const bool result = entry.kind == Kind::kLaunch || entry.kind == Kind::kSummed;
    // CollectResultFiles goes one level deep: a process directory inside another is not skipped
    // here and ends up among the other files.
    if (entry.kind == Kind::kManifest || (entry.kind == Kind::kProcessDirectory && !nested)) {
      continue;
    }
    if (!result) {
      report->other_files.push_back({directory, unit->Path(entry.name)});
    } else if (!filter.Matches(entry.result.kernel)) {
      // Counted before ProcessOf is called, so a file that the filter drops never creates an
      // undescribed process.
      ++report->filtered_out;
      ++files->left_out[directory];
    } else {
      ResultFile file;
      file.directory = directory;
      file.summed = entry.kind == Kind::kSummed;
      file.launch = entry.result.launch;
      file.path = unit->Path(entry.name);
      file.process = unit->ProcessOf(entry.name, &file.described);
      files->by_kernel[entry.result.kernel].push_back(std::move(file));
    }
  }
}

}  // namespace

bool CollectResultFiles(const std::vector<std::string>& dirs, const KernelFilter& filter,
                        Report* report, CollectedFiles* files, std::string* error) {
  // CollectUnit indexes left_out by directory without a check, so it needs one zero per directory
  // before the loop.
  files->left_out.assign(dirs.size(), 0);
  for (size_t d = 0; d < dirs.size(); ++d) {
    std::vector<DirectoryEntry> entries;
    if (!ListDirectory(dirs[d], &entries, error)) {
      *error = dirs[d] + ": " + *error;
      return false;
    }
    Unit top(d, "", report);
    CollectUnit(dirs[d], entries, filter, &top, d, report, files, false);
    for (const auto& entry : entries) {
      if (entry.kind != Kind::kProcessDirectory) continue;
      const std::string path = (fs::path(dirs[d]) / entry.name).string();
      std::vector<DirectoryEntry> inside;
      std::string reason;
      if (!ListDirectory(path, &inside, &reason)) {
        report->problems.push_back({d, entry.name, "cannot list: " + reason});
        continue;
      }
      Unit unit(d, entry.name, report);
      CollectUnit(path, inside, filter, &unit, d, report, files, true);
    }
  }
  for (auto& [kernel, list] : files->by_kernel) {
    // Launches compare as numbers and summed files come last within a process: launch 10, a summed
    // file and launch 2 become 2, 10, summed. The path settles equal launch numbers, so the order
    // does not depend on how the directory was listed.
    std::sort(list.begin(), list.end(), [](const ResultFile& a, const ResultFile& b) {
      if (a.process != b.process) return a.process < b.process;
      if (a.summed != b.summed) return !a.summed;
      return a.launch != b.launch ? a.launch < b.launch : a.path < b.path;
    });
  }
  return true;
}

}  // namespace cli
}  // namespace tuskel
