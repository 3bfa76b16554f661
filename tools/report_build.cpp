// The report's sums: per launch the non-zero counters, their sum and the largest; per
// kernel the counters summed over its launches, the hottest indexes and the heat strip.
#include <algorithm>
#include <filesystem>
#include <map>
#include <queue>

#include "tools/report.h"
#include "tools/report_read.h"
#include "tools/result_files.h"

namespace tuskel {
namespace cli {
namespace {

namespace fs = std::filesystem;

// The n largest values, larger first, the lower index first among equals.
std::vector<CounterValue> Hottest(const std::vector<Count>& counters, unsigned n) {
  // A strict order with no ties, since indexes are unique; this makes the result repeatable.
  auto hotter = [](const CounterValue& a, const CounterValue& b) {
    return a.value != b.value ? a.value > b.value : a.index < b.index;
  };
  // The queue keeps on top the element that orders last under its comparator, here the least hot
  // one, which is the one to drop next.
  std::priority_queue<CounterValue, std::vector<CounterValue>, decltype(hotter)> heap(hotter);
  // Without this, heap.top() below would be called on an empty heap.
  if (n == 0) return {};
  // Holds at most n values while scanning. With n = 2 and counters 5, 0, 9, 5, the heap takes
  // indexes 0 and 2; index 3 ties with index 0 on value and loses on index. Zeros are skipped, so
  // fewer than n may come back.
  for (uint64_t i = 0; i < counters.size(); ++i) {
    if (counters[i] == 0) continue;
    CounterValue candidate{i, counters[i]};
    if (heap.size() < n) {
      heap.push(candidate);
    } else if (hotter(candidate, heap.top())) {
      heap.pop();
      heap.push(candidate);
    }
  }
  std::vector<CounterValue> top;
  while (!heap.empty()) {
    top.push_back(heap.top());
    heap.pop();
  }
  // The heap gives up the coolest first.
  std::reverse(top.begin(), top.end());
  return top;
}

void Summarise(const std::vector<Count>& counters, const ReportSettings& settings,
               KernelSummary* kernel) {
  // Ends as one past the last non-zero index, so trailing zeros take no room in the strip.
  uint64_t last = 0;
  for (uint64_t i = 0; i < counters.size(); ++i) {
    if (counters[i] == 0) continue;
    kernel->total += counters[i];
    ++kernel->nonzero;
    last = i + 1;
  }
  kernel->top = Hottest(counters, settings.top);
  kernel->strip_span = last;
  // Never more bins than counters, so no bin is left without one; all zeros give an empty strip.
  uint64_t bins = std::min<uint64_t>(last, settings.strip_bins);
  kernel->strip.assign(bins, 0);
  for (uint64_t i = 0; i < last && bins > 0; ++i) {
    // With last = 500 and 200 bins, counter 7 goes to bin 7 * 200 / 500 = 2 and counter 499 to bin
    // 199. The charts invert this formula to label the bins, so both must change together.
    kernel->strip[i * bins / last] += counters[i];
  }
}

// One result file of a kernel.
struct ResultFile {
  uint32_t launch = 0;
  std::string name;
};

}  // namespace

size_t Report::ResultFiles() const {
  size_t n = 0;
  for (const auto& kernel : kernels) n += kernel.launches.size();
  return n;
}

bool BuildReport(const std::string& dir, const ReportSettings& settings, Report* report,
                 std::string* error) {
  std::vector<DirectoryEntry> entries;
  // A failed listing returns before *report is reset, so the caller's report stays as it was.
  if (!ListDirectory(dir, &entries, error)) return false;
  *report = Report();
  report->directory = dir;
  report->word_size = settings.word_size;

  std::map<std::string, std::vector<ResultFile>> by_kernel;
  for (const auto& entry : entries) {
    if (entry.result) {
      by_kernel[entry.result->kernel].push_back({entry.result->launch, entry.name});
    } else {
      report->other_files.push_back(entry.name);
    }
  }

  std::vector<unsigned char> buffer;
  // Needs a word size that is not 0, and relies on ReadResultFile filling the buffer with
  // kResultFileSize bytes.
  const uint64_t words = kResultFileSize / settings.word_size;
  for (auto& [name, results] : by_kernel) {
    std::sort(results.begin(), results.end(),
              [](const ResultFile& a, const ResultFile& b) { return a.launch < b.launch; });
    KernelSummary kernel;
    kernel.name = name;
    std::vector<Count> counters;  // summed over the kernel's launches
    for (const auto& result : results) {
      LaunchSummary launch;
      launch.kernel = name;
      launch.launch = result.launch;
      launch.file = result.name;
      std::string reason;
      if (!ReadResultFile((fs::path(dir) / launch.file).string(), &buffer, &launch.bytes,
                          &reason)) {
        // One unusable file does not stop the report; the kernel's other launches still count.
        report->problems.push_back({launch.file, reason});
        continue;
      }
      if (counters.empty()) counters.assign(words, 0);
      for (uint64_t i = 0; i < words; ++i) {
        uint64_t value = CounterWord(&buffer[i * settings.word_size], settings.word_size);
        if (value == 0) continue;
        ++launch.nonzero;
        launch.sum += value;
        launch.max = std::max(launch.max, value);
        counters[i] += value;
      }
      kernel.launches.push_back(launch);
    }
    // No file of this kernel could be read: it appears in the problems only.
    if (kernel.launches.empty()) continue;
    Summarise(counters, settings, &kernel);
    report->kernels.push_back(std::move(kernel));
  }
  // Stable, so kernels of equal totals keep the name order that the map gave them.
  std::stable_sort(
      report->kernels.begin(), report->kernels.end(),
      [](const KernelSummary& a, const KernelSummary& b) { return a.total > b.total; });
  return true;
}

}  // namespace cli
}  // namespace tuskel
