// Where one process's files lie in a run, and the manifest that describes them: the
// contract between the collector, which writes them, and the tools, which read them.
//
// A process is named by its host, its pid and the time it started recording, so that no
// two processes (also on two hosts that share a directory) and no two runs share a name.
//
// Per-process directories. With TUSKEL_PROCESS_DIRECTORY=1 (`tuskel record` sets it), a
// process writes its object, result and manifest files into a directory of its own
// inside the data directory, "process-<host>-<pid>-<start>"; without it, into the data
// directory itself, with the file names of today.
//
// The manifest, "manifest-<host>-<pid>-<start>.jsonl", JSON Lines, one object per line,
// each line written whole with one write, so a killed process leaves whole lines:
//   {"type":"process", "host":..., "pid":N, "ppid":N, "command_line":[...],
//    "start_time_ns":N, "version":"...", "config":{"TUSKEL_...":"value", ...},
//    "aggregate":"kernel"|"launch", "ranks":{"OMPI_COMM_WORLD_RANK":"3", ...}}
//   {"type":"file", "file":"<name>", "kernel":"<kernel name>", "recorded_name":"<entry>",
//    "launch_number":N|null, "launch_index":N|null, "stream":"0x...",
//    "stub":"0x..."|null, "handle":"0x..."|null, "tiling_key":N|null, "block_dim":N|null,
//    "launches":N, "launch_time_ns":N, "dump_time_ns":N}
//   {"type":"end", "launches_seen":N, "launches_recorded":N, "launches_filtered":N,
//    "launches_never_written":N}
// A per-launch file has launches 1 and its own launch number and index; a summed file has
// launches N (the launches it sums), null launch number and index, and the launch time of
// the first launch it sums. Host times are ns since the epoch; a launch's is read from the
// coarse clock, to its tick of a few milliseconds, as it is taken on the launch path; a
// dump's is exact. Only "config" and "ranks" hold the variables that are set.
// "kernel" is the name the launches are recorded under (the file name's kernel),
// "recorded_name" a per-launch file's entry name and a summed file's kernel name. A summed
// file is written anew by every synchronisation that adds to it, each time with a line of
// its own: the last line of a file tells what it holds. Its stream, stub or handle, tiling
// key and block dim are those of the first launch it sums. Strings are UTF-8: a byte of a
// name that is not part of a valid UTF-8 sequence is written as U+FFFD, so a reader
// compares a file name on disk with "file" after the same replacement. A manifest without
// its "end" line belongs to a process that ended without unloading the collector (killed,
// _exit, exec).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tuskel {
namespace run_layout {

struct ProcessName {
  std::string host;  // as SafeHost made it
  uint64_t pid = 0;
  uint64_t start_ns = 0;
};

// The host name as it may stand in a file name: every byte outside [A-Za-z0-9.-] is "_",
// and an empty name is "host".
std::string SafeHost(std::string_view host);

// The rank variables of the job launchers that "ranks" reports, when set.
constexpr const char* kRankVariables[] = {"OMPI_COMM_WORLD_RANK",
                                          "OMPI_COMM_WORLD_LOCAL_RANK",
                                          "PMI_RANK",
                                          "PMIX_RANK",
                                          "SLURM_PROCID",
                                          "SLURM_LOCALID",
                                          "SLURM_JOB_ID"};

constexpr char kProcessDirectoryPrefix[] = "process-";
constexpr char kManifestPrefix[] = "manifest-";
constexpr char kManifestSuffix[] = ".jsonl";

// "process-<host>-<pid>-<start>" and "manifest-<host>-<pid>-<start>.jsonl".
std::string ProcessDirectoryName(const ProcessName& process);
std::string ManifestFileName(const ProcessName& process);

// The process a directory's or a manifest's name stands for, or nullopt for any other name.
std::optional<ProcessName> ParseProcessDirectoryName(std::string_view name);
std::optional<ProcessName> ParseManifestFileName(std::string_view name);

}  // namespace run_layout
}  // namespace tuskel
