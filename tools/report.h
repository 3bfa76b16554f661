// tuskel report: reads the result files of a data directory and sums their counters
// per launch and per kernel. The collector never interprets the buffers; the report
// reads them as little-endian unsigned words.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace tuskel {
namespace cli {

// Sums over many 64-bit counters need more than 64 bits.
using Count = unsigned __int128;
std::string ToDecimal(Count value);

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
};

struct CounterValue {
  uint64_t index = 0;
  Count value = 0;
};

struct KernelSummary {
  std::string name;
  std::vector<LaunchSummary> launches;  // by launch number
  Count total = 0;                      // all counters of all launches
  uint64_t nonzero = 0;                 // counter indexes non-zero in some launch
  std::vector<CounterValue> top;        // hottest indexes, hottest first
  // The counters summed over launches, in equal bins over [0, strip_span): the heat
  // strip of the HTML page. strip_span is one past the last non-zero index.
  uint64_t strip_span = 0;
  std::vector<Count> strip;
};

struct Problem {
  std::string file;
  std::string reason;
};

struct Report {
  std::string directory;
  unsigned word_size = 8;
  std::vector<KernelSummary> kernels;  // by total, hottest first
  std::vector<Problem> problems;
  std::vector<std::string> other_files;
  size_t ResultFiles() const;
};

struct ReportSettings {
  unsigned word_size = 8;
  unsigned top = 10;
  unsigned strip_bins = 200;
};

// Reads every result file of the directory; false with *error when the directory
// cannot be listed. Unusable result files become problems.
bool BuildReport(const std::string& dir, const ReportSettings& settings, Report* report,
                 std::string* error);

// One writer per output format, each in a file of its own (report_<format>.cpp).
void WriteTable(const Report& report, std::ostream& out);
void WriteJson(const Report& report, std::ostream& out);
void WriteCsv(const Report& report, std::ostream& out);
void WriteHtml(const Report& report, std::ostream& out);

}  // namespace cli
}  // namespace tuskel
