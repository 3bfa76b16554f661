// The comparison of two reports: kernels matched by name, counters by index.
#include <algorithm>
#include <map>
#include <queue>

#include "tools/diff.h"

namespace tuskel {
namespace cli {
namespace {

// Counts are unsigned, so the smaller is taken from the larger: 3 and 5 give 2 either way, where 3
// - 5 would wrap around.
Count Distance(Count a, Count b) { return a > b ? a - b : b - a; }

// The n counters of the two kernels whose sums differ most, the lower index first among
// equals.
std::vector<CounterChange> LargestChanges(const KernelSummary& a, const KernelSummary& b,
                                          unsigned n) {
  auto larger = [](const CounterChange& x, const CounterChange& y) {
    const Count dx = Distance(x.a, x.b), dy = Distance(y.a, y.b);
    return dx != dy ? dx > dy : x.index < y.index;
  };
  // With n zero the size test below would never pass, and top() would be called on an empty heap.
  if (n == 0) return {};
  // Ordered by larger, the heap has its smallest kept change on top, the one to give up. With n =
  // 2 and changes of 5, 9 and 7, the 7 pushes out the 5.
  std::priority_queue<CounterChange, std::vector<CounterChange>, decltype(larger)> heap(larger);
  auto consider = [&](const CounterChange& change) {
    if (change.a == change.b) return;
    if (heap.size() < n) {
      heap.push(change);
    } else if (larger(change, heap.top())) {
      heap.pop();
      heap.push(change);
    }
  };
  a.counters.ForEach([&](uint64_t index, Count value) {
    consider({index, value, b.counters.Get(index)});
  });
  // Indexes non-zero in A were handled in the first pass; without this test they would be
  // considered twice.
  b.counters.ForEach([&](uint64_t index, Count value) {
    if (a.counters.Get(index) == 0) consider({index, 0, value});
  });
  std::vector<CounterChange> changes;
  while (!heap.empty()) {
    changes.push_back(heap.top());
    heap.pop();
  }
  // The heap empties smallest first, and callers expect the largest change in front.
  std::reverse(changes.begin(), changes.end());
  return changes;
}

}  // namespace

RunDiff CompareReports(const Report& a, const Report& b, unsigned top) {
  std::map<std::string, KernelDiff> by_name;
  for (const auto& k : a.kernels) {
    by_name[k.name].name = k.name;
    by_name[k.name].a = &k;
  }
  for (const auto& k : b.kernels) {
    by_name[k.name].name = k.name;
    by_name[k.name].b = &k;
  }
  RunDiff diff;
  diff.a = &a;
  diff.b = &b;
  for (auto& [name, kernel] : by_name) {
    if (kernel.a && kernel.b) kernel.changed = LargestChanges(*kernel.a, *kernel.b, top);
    diff.kernels.push_back(std::move(kernel));
  }
  // The map yields kernels in name order, and the stable sort keeps that order among equal
  // changes. A kernel of one side counts as zero on the other, so its whole total is its change.
  std::stable_sort(diff.kernels.begin(), diff.kernels.end(),
                   [](const KernelDiff& x, const KernelDiff& y) {
                     return Distance(x.TotalA(), x.TotalB()) > Distance(y.TotalA(), y.TotalB());
                   });
  return diff;
}

std::optional<double> Ratio(Count a, Count b) {
  if (a == 0) return std::nullopt;
  return static_cast<double>(b) / static_cast<double>(a);
}

std::string SignedChange(Count a, Count b) {
  if (a == b) return "0";
  return b > a ? "+" + ToDecimal(b - a) : "-" + ToDecimal(a - b);
}

}  // namespace cli
}  // namespace tuskel
