// The comparison as text tables for a reader at a terminal.
#include <cmath>
#include <cstdio>

#include "tools/diff.h"
#include "tools/text_escape.h"
#include "tools/text_table.h"

namespace tuskel {
namespace cli {
namespace {

// Four significant digits, so 1.23456 shows as 1.235; without a ratio, because A's figure is zero,
// the cell is a dash.
std::string RatioText(const std::optional<double>& ratio) {
  if (!ratio) return "-";
  char text[32];
  std::snprintf(text, sizeof(text), "%.4g", *ratio);
  return text;
}

// Judge stores infinity when A's figure is 0 and B's is not, which has to be caught before
// formatting or it would print as "+inf%". Other changes carry their sign, as in "+6.0%".
std::string PercentText(double percent) {
  if (std::isinf(percent)) return "from 0";
  char text[32];
  std::snprintf(text, sizeof(text), "%+.1f%%", percent);
  return text;
}

std::string SideText(const KernelDiff& k) {
  return k.a && k.b ? "both" : k.a ? "A only" : "B only";
}

// A kernel that crossed nothing gets an empty cell, so the marked rows stand out.
const char* CrossedText(Crossed crossed) {
  return crossed == Crossed::kAbove ? "above" : crossed == Crossed::kBelow ? "below" : "";
}

void WriteSide(const char* label, const Report& report, std::ostream& out) {
  out << label << ": " << ShownText(report.directories[0]) << " (" << report.ResultFiles()
      << " result files of " << report.kernels.size() << " kernels)\n";
}

// The %g format drops needless zeros, so limits read "5%" or "2.5%".
std::string PercentLimit(double percent) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g%%", percent);
  return text;
}

// Expects at least one threshold to be set. Both limits are stored as non-negative numbers, so the
// signs are written here: limits of 5 and 10 read "Fail above +5% or below -10%".
void WriteThresholds(const RunDiff& diff, std::ostream& out) {
  out << "Fail ";
  if (diff.thresholds.above) out << "above +" << PercentLimit(*diff.thresholds.above);
  if (diff.thresholds.above && diff.thresholds.below) out << " or ";
  if (diff.thresholds.below) out << "below -" << PercentLimit(*diff.thresholds.below);
  out << ": " << diff.crossed << (diff.crossed == 1 ? " kernel" : " kernels")
      << " crossed; kernels of one run only are not judged\n";
}

}  // namespace

// Writes the heading lines, the table of kernels and then the table of counters, in the order
// CompareReports left them. Nothing is sorted or judged again here, but both reports are still
// read through the pointers in diff.
void WriteDiffTable(const RunDiff& diff, std::ostream& out) {
  WriteSide("A", *diff.a, out);
  WriteSide("B", *diff.b, out);
  // These count the kernels kept in the list; those cut by --top are missing from them and are
  // told by the left-out line below.
  size_t both = 0, only_a = 0, only_b = 0;
  for (const auto& k : diff.kernels) {
    if (k.a && k.b) {
      ++both;
    } else if (k.a) {
      ++only_a;
    } else {
      ++only_b;
    }
  }
  out << "Kernels in both: " << both << "; only in A: " << only_a << "; only in B: " << only_b
      << "; counters: " << diff.a->word_size << "-byte words\n";
  if (!diff.a->kernel_filter.empty()) {
    out << "Kernels matching: " << ShownText(diff.a->kernel_filter) << "\n";
  }
  const bool per_launch = diff.compared == Compared::kPerLaunch;
  out << (per_launch ? "Compared: per launch, the mean of each kernel's per-launch totals and "
                       "of each counter (--totals compares raw totals)\n"
                     : "Compared: raw totals over all launches\n");
  // Totals are known for every kernel, so this count can be above zero only in a comparison per
  // launch.
  if (diff.incomparable > 0) {
    out << "Not compared per launch: " << diff.incomparable
        << (diff.incomparable == 1 ? " kernel" : " kernels")
        << " with summed files whose launches no manifest tells (--totals compares them)\n";
  }
  if (diff.thresholds.any()) WriteThresholds(diff, out);
  if (diff.left_out > 0) {
    out << "Kernels shown: " << diff.kernels.size() << "; " << diff.left_out
        << " more of smaller changes left out (--top)\n";
  }

  out << "\nKernels, " << (diff.thresholds.any() ? "those that crossed first, then " : "")
      << "by size of change\n";
  const std::string a_title = per_launch ? "Per launch A" : "Total A";
  const std::string b_title = per_launch ? "Per launch B" : "Total B";
  std::vector<std::string> header = {"Kernel", "In",    "Launches A", "Launches B",
                                     a_title,  b_title, "Change",     "B/A"};
  // One flag per header title. The Crossed column is added to the titles, the flags and each row
  // under the same condition, and the three must stay in step.
  std::vector<bool> right = {false, false, true, true, true, true, true, true};
  if (diff.thresholds.any()) {
    header.push_back("Crossed");
    right.push_back(false);
  }
  TextTable kernels(header, right);
  for (const auto& k : diff.kernels) {
    const long double a = Figure(diff.compared, k.TotalA(), k.LaunchesA());
    const long double b = Figure(diff.compared, k.TotalB(), k.LaunchesB());
    // Change and ratio need a known figure on both sides; otherwise a and b, computed above
    // regardless, are not shown. A kernel missing from a side shows 0 launches there but a dash
    // for its figure.
    const bool judged = k.InBoth() && k.comparable;
    std::vector<std::string> row = {
        DisplayName(k.name),
        SideText(k),
        k.a ? k.a->launch_count.Text() : "0",
        k.b ? k.b->launch_count.Text() : "0",
        FigureKnown(diff.compared, k.a) ? FigureText(diff.compared, k.TotalA(), k.LaunchesA())
                                        : "-",
        FigureKnown(diff.compared, k.b) ? FigureText(diff.compared, k.TotalB(), k.LaunchesB())
                                        : "-",
        judged ? PercentText(k.change_percent) : "-",
        judged ? RatioText(Ratio(a, b)) : "-"};
    if (diff.thresholds.any()) row.push_back(CrossedText(k.crossed));
    kernels.Add(row);
  }
  kernels.Print(out, "  ");

  out << "\nCounters that changed most (kernels in both" << (per_launch ? ", per launch" : "")
      << ")\n";
  TextTable counters({"Kernel", "Rank", "Index", "A", "B", "Change"},
                     {false, true, true, true, true, true});
  for (const auto& k : diff.kernels) {
    // CompareReports has already ordered and limited these changes, so the position is the rank.
    // Kernels of one run only, or without a known figure, have no changes and add no rows.
    for (size_t i = 0; i < k.changed.size(); ++i) {
      const CounterChange& c = k.changed[i];
      const long double a = Figure(diff.compared, c.a, k.LaunchesA());
      const long double b = Figure(diff.compared, c.b, k.LaunchesB());
      std::string change;
      // Sums are unsigned, so b - a would wrap around when the counter fell. The smaller is taken
      // from the larger and the sign put in front, which keeps the change exact.
      if (diff.compared == Compared::kTotals) {
        change = c.a == c.b  ? "0"
                 : c.b > c.a ? "+" + ToDecimal(c.b - c.a)
                             : "-" + ToDecimal(c.a - c.b);
      } else {
        char text[48];
        // The change comes from the unrounded means and can differ in the last digit from the
        // figures beside it: sums of 10 and 11 over 3 launches each show 3.33 and 3.67, but a
        // change of +0.33. A difference below half a hundredth shows as zero with a sign, since
        // only exactly equal figures were dropped.
        std::snprintf(text, sizeof(text), "%+.2Lf", b - a);
        change = text;
      }
      counters.Add({DisplayName(k.name), std::to_string(i + 1), std::to_string(c.index),
                    FigureText(diff.compared, c.a, k.LaunchesA()),
                    FigureText(diff.compared, c.b, k.LaunchesB()), change});
    }
  }
  counters.Print(out, "  ");
}

}  // namespace cli
}  // namespace tuskel
