// tuskel diff A B: two runs' reports side by side. Per kernel the launches and totals
// in A and in B and their ratio B/A, the kernels of one side only, and for the kernels
// of both the counter indexes whose sums changed most.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/report_model.h"

namespace tuskel {
namespace cli {

struct CounterChange {
  uint64_t index = 0;
  Count a = 0;
  Count b = 0;
};

struct KernelDiff {
  std::string name;
  const KernelSummary* a = nullptr;    // null: the kernel is not in A
  const KernelSummary* b = nullptr;    // null: the kernel is not in B
  std::vector<CounterChange> changed;  // kernels in both: the largest changes first

  Count TotalA() const { return a ? a->total : 0; }
  Count TotalB() const { return b ? b->total : 0; }
  size_t LaunchesA() const { return a ? a->launches.size() : 0; }
  size_t LaunchesB() const { return b ? b->launches.size() : 0; }
  // "both", "a" or "b": where the kernel was launched.
  const char* Side() const { return a && b ? "both" : a ? "a" : "b"; }
};

struct RunDiff {
  const Report* a = nullptr;
  const Report* b = nullptr;
  std::vector<KernelDiff> kernels;  // the largest change of total first, then by name
};

// Compares two reports (which must outlive the result); top counter changes per kernel.
RunDiff CompareReports(const Report& a, const Report& b, unsigned top);

// B/A, or nullopt when A is zero.
std::optional<double> Ratio(Count a, Count b);
// B - A with its sign: "+5", "-3", "0".
std::string SignedChange(Count a, Count b);

// One writer per output format (diff_<format>.cpp).
void WriteDiffTable(const RunDiff& diff, std::ostream& out);
void WriteDiffJson(const RunDiff& diff, std::ostream& out);

}  // namespace cli
}  // namespace tuskel
