// The comparison as text tables for a reader at a terminal.
#include <cstdio>

#include "tools/diff.h"
#include "tools/text_escape.h"
#include "tools/text_table.h"

namespace tuskel {
namespace cli {
namespace {

// Four significant digits, so 2 over 3 shows as 0.6667. A dash stands for a total of zero in A,
// even when B's is zero too.
std::string RatioText(Count a, Count b) {
  std::optional<double> ratio = Ratio(a, b);
  if (!ratio) return "-";
  char text[32];
  std::snprintf(text, sizeof(text), "%.4g", *ratio);
  return text;
}

// CompareReports makes an entry only from a kernel of A or of B, so one pointer is always set and
// the last case can only mean B.
std::string SideText(const KernelDiff& k) {
  return k.a && k.b ? "both" : k.a ? "A only" : "B only";
}

void WriteSide(const char* label, const Report& report, std::ostream& out) {
  out << label << ": " << ShownText(report.directories[0]) << " (" << report.ResultFiles()
      << " result files of " << report.kernels.size() << " kernels)\n";
}

}  // namespace

void WriteDiffTable(const RunDiff& diff, std::ostream& out) {
  WriteSide("A", *diff.a, out);
  WriteSide("B", *diff.b, out);
  size_t both = 0, only_a = 0, only_b = 0;
  // Each kernel falls into exactly one of the three groups, so the counts add up to the rows of
  // the first table.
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
  // A's filter speaks for both sides, as does its word size above.
  if (!diff.a->kernel_filter.empty()) {
    out << "Kernels matching: " << ShownText(diff.a->kernel_filter) << "\n";
  }

  out << "\nKernels, by size of change\n";
  TextTable kernels({"Kernel", "In", "Launches A", "Launches B", "Total A", "Total B", "B/A"},
                    {false, false, true, true, true, true, true});
  // The rows keep the order of diff.kernels, which CompareReports has already sorted as the
  // heading promises.
  for (const auto& k : diff.kernels) {
    kernels.Add({DisplayName(k.name), SideText(k), std::to_string(k.LaunchesA()),
                 std::to_string(k.LaunchesB()), ToDecimal(k.TotalA()), ToDecimal(k.TotalB()),
                 RatioText(k.TotalA(), k.TotalB())});
  }
  kernels.Print(out, "  ");

  out << "\nCounters that changed most (kernels in both)\n";
  TextTable counters({"Kernel", "Rank", "Index", "A", "B", "Change"},
                     {false, true, true, true, true, true});
  // Kernels of one side have an empty list and add no rows here. The rank starts again at 1 for
  // each kernel.
  for (const auto& k : diff.kernels) {
    for (size_t i = 0; i < k.changed.size(); ++i) {
      const CounterChange& c = k.changed[i];
      counters.Add({DisplayName(k.name), std::to_string(i + 1), std::to_string(c.index),
                    ToDecimal(c.a), ToDecimal(c.b), SignedChange(c.a, c.b)});
    }
  }
  counters.Print(out, "  ");
}

}  // namespace cli
}  // namespace tuskel
