// The report model: the result files of one or more data directories read and summed per
// launch, per kernel and per process. The collector never interprets the buffers; the
// report reads them as little-endian unsigned words. tuskel report and tuskel diff build
// it (BuildReport); its writers are declared in report_writers.h.
//
// A result file holds one launch's counters, or, as a summed file, the counters of all
// of a kernel's launches in one process; how many launches a summed file holds only its
// process's manifest tells. Per-launch figures (a launch's number, the distribution of
// the per-launch totals, the highest launches) exist for per-launch files only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/count.h"
#include "tools/counter_sums.h"
#include "tools/kernel_filter.h"
#include "tools/manifest.h"

namespace tuskel {
namespace cli {

// A kernel's name as the tables and the page show it: the empty name as "(unnamed)".
std::string DisplayName(const std::string& name);

// A process whose result files the report read: a directory named, or a process
// directory inside it. Where a directory holds the manifests of several processes, each
// manifest is a process of the files it lists. Its rank, host and pid are known only
// where its manifest tells them.
struct Process {
  size_t directory = 0;      // index into Report::directories
  std::string subdirectory;  // the process directory inside it, or empty
  std::optional<uint64_t> rank;
  std::optional<std::string> host;
  std::optional<int64_t> pid;
  std::string manifest;                      // the manifest's name inside its directory, or empty
  std::optional<ManifestProcess> described;  // the manifest's process line
  std::optional<ManifestEnd> end;            // its end line
};

// Launches counted over result files: known, the launches of per-launch files and of
// summed files whose manifest tells them; unknown_files, summed files whose count is not
// known.
struct LaunchCount {
  Count known = 0;  // wide enough for any manifest's counts
  size_t unknown_files = 0;
  std::optional<Count> Exact() const;
  // "12", "unknown" (a summed file without a manifest and nothing else), or "at least 12".
  std::string Text() const;
};

// A result file read: one launch's, or a summed one.
struct LaunchSummary {
  std::string kernel;
  uint32_t launch = 0;  // of a per-launch file only
  bool summed = false;
  // Launches the file holds: 1 for a per-launch file; for a summed file its manifest's
  // count, unknown without one.
  std::optional<uint64_t> launches;
  std::string file;  // its path inside the directory: name, or process directory/name
  uint64_t bytes = 0;
  uint64_t nonzero = 0;  // counters that are not zero
  Count sum = 0;
  uint64_t max = 0;
  size_t directory = 0;                   // index into Report::directories
  size_t process = 0;                     // index into Report::processes
  std::optional<ManifestFile> described;  // its manifest line
  // Every counter zero: the kernel most likely ran without instrumentation.
  bool AllZero() const { return nonzero == 0; }
};

struct CounterValue {
  uint64_t index = 0;
  Count value = 0;
};

// A kernel's launches in one of the processes.
struct ProcessTotal {
  size_t process = 0;
  LaunchCount launches;
  size_t files = 0;
  size_t all_zero = 0;  // result files whose counters are all zero
  Count total = 0;
};

// A kernel's total over the processes of the report that read a result file (of any
// kernel); a process that did not launch the kernel counts with 0.
struct Spread {
  size_t processes = 0;
  Count min = 0;
  Count max = 0;
  Count median_twice = 0;  // twice the median, exact for an even count of processes
  size_t max_process = 0;  // the first process with the maximum
  // max / median, or nullopt when the median is 0.
  std::optional<double> MaxToMedian() const;
  // The median in decimal: "12" or "12.5".
  std::string MedianText() const;
};

struct KernelSummary {
  std::string name;
  std::vector<LaunchSummary> launches;  // per-launch files, by process, then launch number
  std::vector<LaunchSummary> summed;    // summed files, by process
  LaunchCount launch_count;             // over both
  Count total = 0;                      // all counters of all files
  uint64_t nonzero = 0;                 // counter indexes non-zero in some file
  size_t all_zero = 0;                  // result files whose counters are all zero
  std::vector<ProcessTotal> processes;  // the processes it was launched in
  std::optional<Spread> spread;         // with more than one process
  std::vector<CounterValue> top;        // hottest indexes, hottest first
  CounterSums counters;                 // summed over all launches
  // The counters summed over launches, in equal bins over [0, strip_span): the heat
  // strip of the HTML page. strip_span is one past the last non-zero index.
  uint64_t strip_span = 0;
  std::vector<Count> strip;
};

struct Problem {
  size_t directory = 0;
  std::string file;  // empty for a problem of the directory itself
  std::string reason;
};

struct OtherFile {
  size_t directory = 0;
  std::string name;
};

struct Report {
  std::vector<std::string> directories;  // as named, in order
  std::vector<Process> processes;        // in the order of their directories
  unsigned word_size = 8;
  std::string kernel_filter;           // the --kernel expression, or empty
  size_t filtered_out = 0;             // result files of kernels the filter left out
  std::vector<KernelSummary> kernels;  // by total, hottest first
  size_t kernels_left_out = 0;         // kernels beyond --top, not in kernels
  Count left_out_total = 0;            // their totals
  std::vector<Problem> problems;
  std::vector<OtherFile> other_files;
  size_t manifests = 0;  // manifests read
  size_t ResultFiles() const;
  size_t SummedFiles() const;
  // Whether some process has a manifest: the files then have processes, launch indexes
  // and streams to show.
  bool Described() const;
  // A file as the report names it: its name when one directory was read, else
  // directory/name; an empty name stands for the directory itself.
  std::string Location(size_t directory, const std::string& name) const;
  // A process as the report names it: its rank, host and pid where known, else its
  // directory (and process directory).
  std::string ProcessName(size_t process) const;
};

struct ReportSettings {
  unsigned word_size = 8;
  unsigned top_counters = 10;  // hottest counter indexes per kernel
  unsigned top_kernels = 0;    // kernels kept, by total; 0 keeps all
  unsigned strip_bins = 200;
  KernelFilter filter;
};

// One non-zero counter of one launch.
struct LaunchCounter {
  uint64_t index = 0;
  uint64_t value = 0;
};

// Sees every result file that was read whole while the report is built: the file
// summed up and its non-zero counters in index order.
class LaunchSink {
 public:
  virtual ~LaunchSink() = default;
  virtual void Launch(const LaunchSummary& launch, const std::vector<LaunchCounter>& counters) = 0;
};

// Reads every result file of the directories and of the process directories in them,
// and their manifests; false with *error (naming the directory) when one cannot be
// listed. Unusable result files become problems; so does a directory
// without a usable result file when several are read. Every kernel is kept: LimitKernels
// applies --top.
bool BuildReport(const std::vector<std::string>& dirs, const ReportSettings& settings,
                 Report* report, std::string* error, LaunchSink* sink = nullptr);

// Keeps the top_kernels kernels of the largest totals (all for 0) and counts the rest in
// kernels_left_out and left_out_total.
void LimitKernels(unsigned top_kernels, Report* report);

// Why a report holds no kernel, naming its directories: no usable result file, or none of
// a kernel the filter lets pass. Empty when it holds kernels.
std::string EmptyReportReason(const Report& report);

// The per-launch totals' order statistics of a kernel: the value at the given fraction of
// its launches sorted by total (nearest rank: fraction 0.5 of 4 launches is the second).
Count LaunchPercentile(const std::vector<Count>& sorted_sums, double fraction);

}  // namespace cli
}  // namespace tuskel
