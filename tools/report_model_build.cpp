// The report's sums: per launch the non-zero counters, their sum and the largest; per
// kernel the counters summed over its launches (only where launches hold data), the
// hottest indexes, the totals per process, their spread and the heat strip.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <queue>

#include "tools/report_collect.h"
#include "tools/report_model.h"
#include "tools/report_read.h"

namespace tuskel {
namespace cli {
namespace {

namespace fs = std::filesystem;

// The n largest sums, larger first, the lower index first among equals.
std::vector<CounterValue> Hottest(const CounterSums& counters, unsigned n) {
  auto hotter = [](const CounterValue& a, const CounterValue& b) {
    return a.value != b.value ? a.value > b.value : a.index < b.index;
  };
  if (n == 0) return {};
  std::priority_queue<CounterValue, std::vector<CounterValue>, decltype(hotter)> heap(hotter);
  counters.ForEach([&](uint64_t index, Count value) {
    CounterValue candidate{index, value};
    if (heap.size() < n) {
      heap.push(candidate);
    } else if (hotter(candidate, heap.top())) {
      heap.pop();
      heap.push(candidate);
    }
  });
  std::vector<CounterValue> top;
  while (!heap.empty()) {
    top.push_back(heap.top());
    heap.pop();
  }
  std::reverse(top.begin(), top.end());
  return top;
}

void Summarise(const ReportSettings& settings, KernelSummary* kernel) {
  uint64_t last = 0;
  kernel->counters.ForEach([&](uint64_t index, Count value) {
    kernel->total += value;
    ++kernel->nonzero;
    last = index + 1;
  });
  kernel->top = Hottest(kernel->counters, settings.top_counters);
  kernel->strip_span = last;
  const uint64_t bins = std::min<uint64_t>(last, settings.strip_bins);
  kernel->strip.assign(bins, 0);
  if (bins == 0) return;
  kernel->counters.ForEach([&](uint64_t index, Count value) {
    kernel->strip[static_cast<size_t>(static_cast<Count>(index) * bins / last)] += value;
  });
}

// Collects one launch's non-zero words, skipping zero words fast; they count only once
// the whole file has been read.
class LaunchWords : public ResultFileReader::Visitor {
 public:
  LaunchWords(unsigned word_size, std::vector<LaunchCounter>* counters)
      : word_size_(word_size), counters_(counters) {
    counters_->clear();
  }

  void Words(uint64_t first, const unsigned char* data, size_t count) override {
    const size_t bytes = count * word_size_;
    size_t at = 0;
    while (at < bytes) {
      // Most of a buffer is zero: test 64 bytes at once before looking at words.
      if (bytes - at >= 64 && IsZero64(data + at)) {
        at += 64;
        continue;
      }
      const uint64_t value = CounterWord(data + at, word_size_);
      if (value != 0) counters_->push_back({first + at / word_size_, value});
      at += word_size_;
    }
  }

 private:
  static bool IsZero64(const unsigned char* p) {
    uint64_t words[8];
    std::memcpy(words, p, sizeof(words));
    uint64_t any = 0;
    for (uint64_t w : words) any |= w;
    return any == 0;
  }

  unsigned word_size_;
  std::vector<LaunchCounter>* counters_;
};

void AddCounters(const std::vector<LaunchCounter>& counters, LaunchSummary* launch,
                 CounterSums* sums) {
  for (const auto& counter : counters) {
    ++launch->nonzero;
    launch->sum += counter.value;
    launch->max = std::max(launch->max, counter.value);
    sums->Add(counter.index, counter.value);
  }
}

// Counts a file's launches: one for a launch's file, its manifest's count for a summed one.
void CountLaunches(const LaunchSummary& file, LaunchCount* count) {
  if (file.launches) {
    count->known += *file.launches;
  } else {
    ++count->unknown_files;
  }
}

void AddProcessTotal(const LaunchSummary& file, KernelSummary* kernel) {
  auto it = std::find_if(kernel->processes.begin(), kernel->processes.end(),
                         [&](const ProcessTotal& t) { return t.process == file.process; });
  if (it == kernel->processes.end()) {
    kernel->processes.push_back(ProcessTotal{file.process, {}, 0, 0, 0});
    it = kernel->processes.end() - 1;
  }
  ProcessTotal& total = *it;
  CountLaunches(file, &total.launches);
  CountLaunches(file, &kernel->launch_count);
  ++total.files;
  total.total += file.sum;
  if (file.AllZero()) {
    ++total.all_zero;
    ++kernel->all_zero;
  }
}

// The kernel's totals over the processes that read a result file.
Spread SpreadOver(const KernelSummary& kernel, const std::vector<size_t>& processes,
                  size_t all_processes) {
  std::vector<Count> by_process(all_processes, 0);
  for (const auto& t : kernel.processes) by_process[t.process] = t.total;
  std::vector<std::pair<Count, size_t>> totals;  // total, process
  for (size_t p : processes) totals.push_back({by_process[p], p});
  std::sort(totals.begin(), totals.end());
  Spread spread;
  spread.processes = totals.size();
  spread.min = totals.front().first;
  spread.max = totals.back().first;
  const size_t n = totals.size();
  spread.median_twice =
      n % 2 != 0 ? 2 * totals[n / 2].first : totals[n / 2 - 1].first + totals[n / 2].first;
  spread.max_process = totals.back().second;
  for (const auto& total : totals) {
    if (total.first == spread.max) {
      spread.max_process = std::min(spread.max_process, total.second);
    }
  }
  return spread;
}

}  // namespace

bool BuildReport(const std::vector<std::string>& dirs, const ReportSettings& settings,
                 Report* report, std::string* error, LaunchSink* sink) {
  *report = Report();
  report->directories = dirs;
  report->word_size = settings.word_size;
  report->kernel_filter = settings.filter.expression();

  CollectedFiles files;
  if (!CollectResultFiles(dirs, settings.filter, report, &files, error)) return false;

  ResultFileReader reader;
  std::vector<LaunchCounter> counters;                      // of the launch being read, reused
  std::vector<size_t> usable(dirs.size(), 0);               // launches read per directory
  std::vector<bool> read(report->processes.size(), false);  // processes with a launch read
  for (auto& [name, results] : files.by_kernel) {
    KernelSummary kernel;
    kernel.name = name;
    for (auto& result : results) {
      LaunchSummary launch;
      launch.kernel = name;
      launch.launch = result.launch;
      launch.summed = result.summed;
      if (!result.summed) {
        launch.launches = 1;
      } else if (result.described) {
        launch.launches = result.described->launches;
      }
      launch.file = result.path;
      launch.directory = result.directory;
      launch.process = result.process;
      launch.described = std::move(result.described);
      LaunchWords words(settings.word_size, &counters);
      std::string reason;
      const std::string path = (fs::path(dirs[result.directory]) / launch.file).string();
      if (!reader.Read(path, settings.word_size, &words, &launch.bytes, &reason)) {
        report->problems.push_back({result.directory, launch.file, reason});
        continue;
      }
      AddCounters(counters, &launch, &kernel.counters);
      if (sink != nullptr) sink->Launch(launch, counters);
      AddProcessTotal(launch, &kernel);
      ++usable[result.directory];
      read[result.process] = true;
      (launch.summed ? kernel.summed : kernel.launches).push_back(std::move(launch));
    }
    if (kernel.launches.empty() && kernel.summed.empty()) continue;
    Summarise(settings, &kernel);
    report->kernels.push_back(std::move(kernel));
  }
  if (dirs.size() > 1) {
    // A directory whose result files are all of kernels the filter left out is no
    // problem: it ran none of the kernels asked for.
    for (size_t d = 0; d < dirs.size(); ++d) {
      if (usable[d] == 0 && files.left_out[d] == 0) {
        report->problems.push_back({d, "", "no usable result files"});
      }
    }
  }
  std::vector<size_t> processes;
  for (size_t p = 0; p < read.size(); ++p) {
    if (read[p]) processes.push_back(p);
  }
  if (processes.size() > 1) {
    for (auto& kernel : report->kernels) kernel.spread = SpreadOver(kernel, processes, read.size());
  }
  std::stable_sort(
      report->kernels.begin(), report->kernels.end(),
      [](const KernelSummary& a, const KernelSummary& b) { return a.total > b.total; });
  return true;
}

}  // namespace cli
}  // namespace tuskel
