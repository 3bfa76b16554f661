// The comparison of two reports: kernels matched by name, counters by index, each
// compared by the figure asked for.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <queue>

#include "tools/diff.h"

namespace tuskel {
namespace cli {
namespace {

// The known launches of one kernel in A and in B, the divisors that turn its counter sums into
// means.
struct Sides {
  Count launches_a = 0;
  Count launches_b = 0;
};

// The absolute difference of the two figures. Sums of 100 over 10 launches and 60 over 5 are means
// of 10 and 12, so the distance is 2 per launch but 40 for totals.
long double Distance(Compared compared, const Sides& sides, Count a, Count b) {
  return std::fabs(Figure(compared, b, sides.launches_b) - Figure(compared, a, sides.launches_a));
}

// The n counters of the two kernels whose figures differ most, the lower index first
// among equals.
std::vector<CounterChange> LargestChanges(Compared compared, const KernelSummary& a,
                                          const KernelSummary& b, unsigned n) {
  const Sides sides{a.launch_count.known, b.launch_count.known};
  // Indexes are unique among the candidates, so the tie-break makes this a strict order with one
  // possible result. Used as the heap's comparison, it puts the smallest kept change on top, the
  // one to give up first.
  auto larger = [&](const CounterChange& x, const CounterChange& y) {
    const long double dx = Distance(compared, sides, x.a, x.b);
    const long double dy = Distance(compared, sides, y.a, y.b);
    return dx != dy ? dx > dy : x.index < y.index;
  };
  // Without this return, consider would call top() on an empty heap.
  if (n == 0) return {};
  std::priority_queue<CounterChange, std::vector<CounterChange>, decltype(larger)> heap(larger);
  auto consider = [&](const CounterChange& change) {
    // Equal figures are no change, even where the sums differ: 10 over 2 launches and 20 over 4
    // both have a mean of 5.
    if (Distance(compared, sides, change.a, change.b) == 0) return;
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
  // The first pass took every index that is non-zero in A, with B's sum or 0. This one adds only
  // those that are zero in A, so no index is considered twice.
  b.counters.ForEach([&](uint64_t index, Count value) {
    if (a.counters.Get(index) == 0) consider({index, 0, value});
  });
  std::vector<CounterChange> changes;
  while (!heap.empty()) {
    changes.push_back(heap.top());
    heap.pop();
  }
  // The heap gives up its smallest change first. With n = 2 and changes of 5, 9 and 7, the 7
  // replaces the 5, the pops yield 7 and 9, and reversing gives 9, 7.
  std::reverse(changes.begin(), changes.end());
  return changes;
}

// Sets change_percent and crossed; the kernel must be in both reports with known figures. Limits
// are strict: from 200 to 190 is -5 percent, which crosses a --fail-below of 4 but not one of 5.
void Judge(Compared compared, const Thresholds& thresholds, KernelDiff* kernel) {
  const long double a = Figure(compared, kernel->a->total, kernel->LaunchesA());
  const long double b = Figure(compared, kernel->b->total, kernel->LaunchesB());
  // Avoids dividing by zero. A rise from 0 becomes infinity, which exceeds any --fail-above limit.
  if (a == 0) {
    kernel->change_percent = b == 0 ? 0 : std::numeric_limits<double>::infinity();
  } else {
    kernel->change_percent = static_cast<double>((b - a) / a * 100);
  }
  if (thresholds.above && kernel->change_percent > *thresholds.above) {
    kernel->crossed = Crossed::kAbove;
  } else if (thresholds.below && kernel->change_percent < -*thresholds.below) {
    kernel->crossed = Crossed::kBelow;
  }
}

// The size of the change of the compared figure; a kernel of one side changes by all
// of its figure.
long double ChangeSize(Compared compared, const KernelDiff& k) {
  // A partial launch count would give a misleading mean, so an unknown figure ranks as no change.
  if (!k.comparable) return 0;
  return std::fabs(Figure(compared, k.TotalB(), k.LaunchesB()) -
                   Figure(compared, k.TotalA(), k.LaunchesA()));
}

}  // namespace

long double Figure(Compared compared, Count sum, Count launches) {
  const long double value = static_cast<long double>(sum);
  // With no launches counted the sum is returned undivided; for a kernel missing from a side that
  // sum is 0.
  if (compared == Compared::kTotals || launches == 0) return value;
  return value / static_cast<long double>(launches);
}

std::string FigureText(Compared compared, Count sum, Count launches) {
  if (compared == Compared::kTotals || launches <= 1) return ToDecimal(sum);
  Count whole = sum / launches;
  const Count rest = sum % launches;
  // Integer arithmetic rounds the remainder to hundredths, halves upwards: 10 over 3 launches
  // leaves 1, and (100 + 1) / 3 is 33, giving 3.33.
  Count hundredths = (rest * 100 + launches / 2) / launches;
  // Rounding can reach a full unit: 1999 over 1000 launches gives 100 hundredths, which must carry
  // into 2.
  if (hundredths == 100) {
    ++whole;
    hundredths = 0;
  }
  if (hundredths == 0) return ToDecimal(whole);
  const std::string digits = ToDecimal(hundredths);
  // A single digit needs its leading zero: 21 over 20 launches is 1.05, not 1.5. The next step
  // then shortens 1.50 to 1.5.
  std::string fraction = (digits.size() < 2 ? "0" : "") + digits;
  if (fraction.back() == '0') fraction.pop_back();
  return ToDecimal(whole) + "." + fraction;
}

bool FigureKnown(Compared compared, const KernelSummary* kernel) {
  return kernel != nullptr &&
         (compared == Compared::kTotals || kernel->launch_count.Exact().has_value());
}

std::optional<double> Ratio(long double a, long double b) {
  if (a == 0) return std::nullopt;
  return static_cast<double>(b / a);
}

RunDiff CompareReports(const Report& a, const Report& b, Compared compared,
                       const Thresholds& thresholds, unsigned top_counters, unsigned top_kernels) {
  // The map joins the two reports by name, and its sorted order is what the stable sort below
  // keeps among changes of equal size.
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
  diff.compared = compared;
  diff.thresholds = thresholds;
  for (auto& [name, kernel] : by_name) {
    kernel.comparable = (!kernel.a || FigureKnown(compared, kernel.a)) &&
                        (!kernel.b || FigureKnown(compared, kernel.b));
    // Such a kernel stays in the list, without counter changes or a verdict.
    if (!kernel.comparable) {
      ++diff.incomparable;
    } else if (kernel.InBoth()) {
      kernel.changed = LargestChanges(compared, *kernel.a, *kernel.b, top_counters);
      Judge(compared, thresholds, &kernel);
      if (kernel.crossed != Crossed::kNone) ++diff.crossed;
    }
    diff.kernels.push_back(std::move(kernel));
  }
  std::stable_sort(diff.kernels.begin(), diff.kernels.end(),
                   [compared](const KernelDiff& x, const KernelDiff& y) {
                     const bool x_crossed = x.crossed != Crossed::kNone;
                     const bool y_crossed = y.crossed != Crossed::kNone;
                     if (x_crossed != y_crossed) return x_crossed;
                     return ChangeSize(compared, x) > ChangeSize(compared, y);
                   });
  // Crossed kernels are sorted to the front, so the cut cannot reach them. With 3 crossed, a limit
  // of 5 and 20 kernels, 8 are kept and 12 left out.
  const size_t keep = diff.crossed + top_kernels;
  if (top_kernels > 0 && diff.kernels.size() > keep) {
    diff.left_out = diff.kernels.size() - keep;
    diff.kernels.resize(keep);
  }
  return diff;
}

}  // namespace cli
}  // namespace tuskel
