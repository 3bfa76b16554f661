// Reading a process's manifest (its format is in utils/run_layout.h): the process line,
// the last line of each result file, and the end line. A manifest cut off by a kill
// ends in a whole line or a partial one; every whole line is read and a partial last
// line is left out. A line that is not understood is counted and skipped, so that no
// manifest, however made, stops the report.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tuskel {
namespace cli {

struct ManifestProcess {
  std::string host;
  uint64_t pid = 0;
  std::optional<uint64_t> ppid;
  std::vector<std::string> command_line;
  std::optional<uint64_t> start_time_ns;
  std::string version;
  std::string aggregate;                                    // "kernel", "launch" or empty
  std::vector<std::pair<std::string, std::string>> config;  // as the line lists them
  std::vector<std::pair<std::string, std::string>> ranks;
  // The process's rank: the value of the first of the world-rank variables that is set
  // (see kWorldRankVariables), when it is a decimal number. `tuskel record` takes a rank
  // in the same order (job_rank.h), but the manifest cannot tell whether SLURM_PROCID
  // belongs to a step of its own; where it does not, a world rank of MPI comes first.
  std::optional<uint64_t> Rank() const;
};

// The variables that give a process's rank in its job, the first that is set counts.
// Local ranks and job ids are not ranks in the job.
constexpr const char* kWorldRankVariables[] = {"OMPI_COMM_WORLD_RANK", "PMIX_RANK", "PMI_RANK",
                                               "SLURM_PROCID"};

struct ManifestFile {
  std::string file;
  std::string kernel;
  std::string recorded_name;
  std::optional<uint64_t> launch_number;
  std::optional<uint64_t> launch_index;
  std::string stream;
  std::optional<std::string> stub;
  std::optional<std::string> handle;
  std::optional<uint64_t> tiling_key;
  std::optional<uint64_t> block_dim;
  uint64_t launches = 0;
  std::optional<uint64_t> launch_time_ns;
  std::optional<uint64_t> dump_time_ns;
};

struct ManifestEnd {
  uint64_t launches_seen = 0;
  uint64_t launches_recorded = 0;
  uint64_t launches_filtered = 0;
  uint64_t launches_never_written = 0;
};

struct Manifest {
  std::optional<ManifestProcess> process;
  // By file name as the manifest writes it (UTF-8, see FileKey), the last line of each: a
  // summed file is written again at each synchronisation, and its last line tells what
  // it holds now.
  std::map<std::string, ManifestFile> files;
  std::optional<ManifestEnd> end;
  size_t bad_lines = 0;      // whole lines not understood
  std::string first_bad;     // "line N: reason" of the first of them
  bool partial_end = false;  // a partial last line was left out
};

// A file name on disk as a manifest's "file" gives it: every byte that is not part of a
// valid UTF-8 sequence becomes U+FFFD.
std::string FileKey(const std::string& name);

// Longer lines are not understood; they are skipped without being kept.
constexpr size_t kMaxManifestLine = size_t{16} << 20;

// Reads the manifest at path; false with the reason in *error when it is not a regular
// file or cannot be read. Never blocks on a FIFO or a device.
bool ReadManifest(const std::string& path, Manifest* manifest, std::string* error);

}  // namespace cli
}  // namespace tuskel
