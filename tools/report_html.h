// The parts of the HTML page and the limits that keep it small whatever the run's size:
// at most kPageLimit bytes, so that a browser draws it at once and a mail carries it.
// What a limit leaves out is counted in PageOmissions, and the page says it and how to
// get it (--kernel, --sqlite).
#pragma once

#include <cstddef>
#include <string>

#include "tools/report_model.h"

namespace tuskel {
namespace cli {

constexpr size_t kPageLimit = 2000000;
// Kept free for the page's closing parts while kernel sections are added.
constexpr size_t kPageReserve = 120000;
constexpr size_t kTableKernels = 100;      // rows of the kernels' table
constexpr size_t kChartKernels = 30;       // bars of the totals' chart
constexpr size_t kSectionKernels = 20;     // kernels with a section of their own
constexpr size_t kListedLaunches = 50;     // a kernel with more lists its highest only
constexpr size_t kHighestLaunches = 10;    // the highest launches listed
constexpr size_t kListedProcesses = 16;    // per kernel, the largest totals
constexpr size_t kListedCounters = 50;     // hottest counters per kernel
constexpr size_t kListedProblems = 100;    // problems listed
constexpr size_t kListedDirectories = 20;  // directories named in the summary

struct PageOmissions {
  size_t table_kernels = 0;      // kernels beyond the kernels' table
  size_t section_kernels = 0;    // kernels without a section
  size_t unlisted_launches = 0;  // launches not listed one by one
  size_t listed_kernels = 0;     // kernels whose launches are not all listed
  size_t summed_files = 0;       // summed files not listed
  size_t processes = 0;          // rows of processes not listed
  size_t counters = 0;           // hottest counters not listed
  size_t problems = 0;
  bool Any() const {
    return table_kernels + section_kernels + unlisted_launches + summed_files + processes +
               counters + problems >
           0;
  }
};

// A kernel's section: its totals, the heat strip, the distribution of its per-launch
// totals, its highest launches (or all of them when few), its processes and its hottest
// counters.
std::string KernelSection(const Report& report, const KernelSummary& kernel,
                          PageOmissions* omitted);

}  // namespace cli
}  // namespace tuskel
