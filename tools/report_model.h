// tuskel report: reads the result files of one or more data directories and sums their
// counters per launch and per kernel. The collector never interprets the buffers; the
// report reads them as little-endian unsigned words.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tools/count.h"
#include "tools/counter_sums.h"
#include "tools/kernel_filter.h"

namespace tuskel {
namespace cli {

// A kernel's name as the tables and the page show it: the empty name as "(unnamed)".
std::string DisplayName(const std::string& name);

struct LaunchSummary {
  std::string kernel;
  uint32_t launch = 0;
  std::string file;  // file name inside the directory
  uint64_t bytes = 0;
  uint64_t nonzero = 0;  // counters that are not zero
  Count sum = 0;
  uint64_t max = 0;
  size_t directory = 0;  // index into Report::directories
  // Every counter zero: the kernel most likely ran without instrumentation.
  bool AllZero() const { return nonzero == 0; }
};

struct CounterValue {
  uint64_t index = 0;
  Count value = 0;
};

// A kernel's launches in one of the directories.
struct DirectoryTotal {
  size_t directory = 0;
  size_t launches = 0;
  size_t all_zero = 0;  // launches whose counters are all zero
  Count total = 0;
};

struct KernelSummary {
  std::string name;
  std::vector<LaunchSummary> launches;      // by directory, then by launch number
  Count total = 0;                          // all counters of all launches
  uint64_t nonzero = 0;                     // counter indexes non-zero in some launch
  size_t all_zero = 0;                      // launches whose counters are all zero
  std::vector<DirectoryTotal> directories;  // the directories it was launched in
  std::vector<CounterValue> top;            // hottest indexes, hottest first
  CounterSums counters;                     // summed over all launches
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
  unsigned word_size = 8;
  std::string kernel_filter;           // the --kernel expression, or empty
  size_t filtered_out = 0;             // result files of kernels the filter left out
  std::vector<KernelSummary> kernels;  // by total, hottest first
  std::vector<Problem> problems;
  std::vector<OtherFile> other_files;
  size_t ResultFiles() const;
  // A file as the report names it: its name when one directory was read, else
  // directory/name; an empty name stands for the directory itself.
  std::string Location(size_t directory, const std::string& name) const;
};

struct ReportSettings {
  unsigned word_size = 8;
  unsigned top = 10;
  unsigned strip_bins = 200;
  KernelFilter filter;
};

// One non-zero counter of one launch.
struct LaunchCounter {
  uint64_t index = 0;
  uint64_t value = 0;
};

// Sees every launch that was read whole while the report is built: the launch summed
// up and its non-zero counters in index order.
class LaunchSink {
 public:
  virtual ~LaunchSink() = default;
  virtual void Launch(const LaunchSummary& launch, const std::vector<LaunchCounter>& counters) = 0;
};

// Reads every result file of the directories; false with *error (naming the directory)
// when one cannot be listed. Unusable result files become problems; so does a directory
// without a usable result file when several are read.
bool BuildReport(const std::vector<std::string>& dirs, const ReportSettings& settings,
                 Report* report, std::string* error, LaunchSink* sink = nullptr);

// One writer per output format, each in a file of its own (report_<format>.cpp).
void WriteTable(const Report& report, std::ostream& out);
void WriteJson(const Report& report, std::ostream& out);
void WriteCsv(const Report& report, std::ostream& out);
void WriteHtml(const Report& report, std::ostream& out);

}  // namespace cli
}  // namespace tuskel
