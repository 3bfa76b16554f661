// tuskel diff A B: two runs' reports side by side. Per kernel its launches in A and in B
// and its compared figure in each (by default the mean of its per-launch totals, so that
// runs of different lengths compare; with --totals its raw total), the change in
// percent, the kernels of one side only, and for the kernels of both the counter indexes
// whose figures changed most. With thresholds, a kernel of both whose figure changed by
// more than one has crossed it. A summed file counts the launches its manifest tells;
// a kernel with a summed file of unknown count has no per-launch figure and is not
// compared per launch.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/report_model.h"

namespace tuskel {
namespace cli {

enum class Compared { kPerLaunch, kTotals };

// --fail-above and --fail-below, in percent; unset ones judge nothing.
struct Thresholds {
  std::optional<double> above;
  std::optional<double> below;
  bool any() const { return above || below; }
};

enum class Crossed { kNone, kAbove, kBelow };

struct CounterChange {
  uint64_t index = 0;
  Count a = 0;  // the counter's sum over A's launches of the kernel
  Count b = 0;
};

struct KernelDiff {
  std::string name;
  const KernelSummary* a = nullptr;    // null: the kernel is not in A
  const KernelSummary* b = nullptr;    // null: the kernel is not in B
  std::vector<CounterChange> changed;  // kernels in both: the largest changes first
  // Kernels in both: (B - A) / A in percent of the compared figure; +infinity when A's is
  // 0 and B's is not.
  double change_percent = 0;
  Crossed crossed = Crossed::kNone;
  // Whether the compared figure is known on the sides the kernel is in: always for
  // totals; per launch only when every launch is counted.
  bool comparable = true;

  Count TotalA() const { return a ? a->total : 0; }
  Count TotalB() const { return b ? b->total : 0; }
  // The launches counted (all of them when comparable).
  Count LaunchesA() const { return a ? a->launch_count.known : 0; }
  Count LaunchesB() const { return b ? b->launch_count.known : 0; }
  bool InBoth() const { return a && b; }
  // "both", "a" or "b": where the kernel was launched.
  const char* Side() const { return a && b ? "both" : a ? "a" : "b"; }
};

struct RunDiff {
  const Report* a = nullptr;
  const Report* b = nullptr;
  Compared compared = Compared::kPerLaunch;
  Thresholds thresholds;
  // The kernels that crossed a threshold first, then the rest; each part by the size of
  // the change of the compared figure, then by name.
  std::vector<KernelDiff> kernels;
  size_t crossed = 0;       // kernels that crossed a threshold
  size_t incomparable = 0;  // kernels whose figure is not known
  size_t left_out = 0;      // kernels beyond --top, not in kernels (none that crossed)
};

// Compares two reports (which must outlive the result): top_counters counter changes
// per kernel; top_kernels limits the kernels kept besides those that crossed (0: all).
RunDiff CompareReports(const Report& a, const Report& b, Compared compared,
                       const Thresholds& thresholds, unsigned top_counters, unsigned top_kernels);

// A sum as the compared figure: the mean over launches per launch, else the sum itself.
long double Figure(Compared compared, Count sum, Count launches);
// The same in decimal: exact for totals, the mean to two decimals per launch.
std::string FigureText(Compared compared, Count sum, Count launches);
// Whether the compared figure of a side's kernel is known: for totals always, per launch
// when all of its launches are counted; false where the kernel is not.
bool FigureKnown(Compared compared, const KernelSummary* kernel);
// B/A, or nullopt when A is zero.
std::optional<double> Ratio(long double a, long double b);

// One writer per output format (diff_<format>.cpp).
void WriteDiffTable(const RunDiff& diff, std::ostream& out);
void WriteDiffJson(const RunDiff& diff, std::ostream& out);

}  // namespace cli
}  // namespace tuskel
