// What the report's users share: kernel names as shown, files and processes as the report
// names them, the spread's figures, the limit of --top and why a report is empty.
#include "tools/report_model.h"

#include <algorithm>
#include <cmath>

namespace tuskel {
namespace cli {
namespace {

// Answers questions about a report that is already built: how to name its files and processes,
// what its counts and spread amount to, why it is empty. These functions read without changing
// anything, except LimitKernels, which cuts the kernel list from its end and so relies on the
// kernels being sorted by total.
std::string Listed(const std::vector<std::string>& dirs) {
  std::string list;
  for (const auto& dir : dirs) list += (list.empty() ? "" : ", ") + dir;
  return list;
}

}  // namespace

std::string DisplayName(const std::string& name) { return name.empty() ? "(unnamed)" : name; }

std::string Report::Location(size_t directory, const std::string& name) const {
  if (directories.size() == 1) return name.empty() ? directories[0] : name;
  if (name.empty()) return directories[directory];
  return directories[directory] + "/" + name;
}

size_t Report::ResultFiles() const {
  size_t n = 0;
  for (const auto& kernel : kernels) n += kernel.launches.size() + kernel.summed.size();
  return n;
}

size_t Report::SummedFiles() const {
  size_t n = 0;
  for (const auto& kernel : kernels) n += kernel.summed.size();
  return n;
}

bool Report::Described() const {
  for (const auto& process : processes) {
    if (!process.manifest.empty()) return true;
  }
  return false;
}

std::optional<Count> LaunchCount::Exact() const {
  // One file of unknown size makes the sum a lower bound, so no exact value is given.
  if (unknown_files > 0) return std::nullopt;
  return known;
}

std::string LaunchCount::Text() const {
  if (unknown_files == 0) return ToDecimal(known);
  return known == 0 ? "unknown" : "at least " + ToDecimal(known);
}

std::string Report::ProcessName(size_t process) const {
  const Process& p = processes[process];
  std::string name;
  // Known parts are joined by spaces, as in "rank 3 on node7 pid 41"; missing ones are skipped.
  if (p.rank) name = "rank " + std::to_string(*p.rank);
  if (p.host) name += (name.empty() ? "" : " ") + std::string("on ") + *p.host;
  if (p.pid) name += (name.empty() ? "" : " ") + std::string("pid ") + std::to_string(*p.pid);
  if (!name.empty()) return name;
  return p.subdirectory.empty() ? directories[p.directory]
                                : directories[p.directory] + "/" + p.subdirectory;
}

std::optional<double> Spread::MaxToMedian() const {
  if (median_twice == 0) return std::nullopt;
  // The 2.0 cancels the doubled median: a maximum of 50 and a median_twice of 25 give 4.
  return 2.0 * static_cast<double>(max) / static_cast<double>(median_twice);
}

std::string Spread::MedianText() const {
  // 25 gives 12 and a remainder, hence "12.5".
  return ToDecimal(median_twice / 2) + (median_twice % 2 != 0 ? ".5" : "");
}

void LimitKernels(unsigned top_kernels, Report* report) {
  if (top_kernels == 0 || report->kernels.size() <= top_kernels) return;
  // The totals must be added before the resize discards them.
  for (size_t k = top_kernels; k < report->kernels.size(); ++k) {
    ++report->kernels_left_out;
    report->left_out_total += report->kernels[k].total;
  }
  report->kernels.resize(top_kernels);
}

std::string EmptyReportReason(const Report& report) {
  if (!report.kernels.empty()) return "";
  if (!report.kernel_filter.empty() && report.filtered_out > 0) {
    return "no result files of kernels matching '" + report.kernel_filter + "' in " +
           Listed(report.directories);
  }
  return "no usable result files in " + Listed(report.directories);
}

Count LaunchPercentile(const std::vector<Count>& sorted_sums, double fraction) {
  if (sorted_sums.empty()) return 0;
  const double rank = std::ceil(fraction * static_cast<double>(sorted_sums.size()));
  // For 4 sums, 0.5 gives rank 2 and index 1. A fraction of 0 gives rank 0, which would wrap when
  // 1 is subtracted.
  const size_t at = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  return sorted_sums[std::min(at, sorted_sums.size() - 1)];
}

}  // namespace cli
}  // namespace tuskel
