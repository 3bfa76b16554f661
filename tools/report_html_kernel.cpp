// A kernel's section of the HTML page. Its size does not grow with the kernel's
// launches, processes or counters: past a limit, the distribution and the highest ones
// stand for the rest.
#include <algorithm>
#include <cstdio>
#include <sstream>

#include "tools/report_charts.h"
#include "tools/report_html.h"

namespace tuskel {
namespace cli {
namespace {

// Builds one kernel's part of the page as a string. KernelSection opens a string stream, writes
// the heading and the line of totals, then passes the stream to the helpers in page order. The
// helpers that cut a long list collect pointers into the KernelSummary and sort those, so the
// report itself is never reordered. What they cut they add to the caller's PageOmissions, whose
// counts grow from kernel to kernel. Names and paths pass through HtmlText or ShortHtmlText on
// their way into the markup.
std::string Name(const std::string& name) { return HtmlText(DisplayName(name)); }

// A missing ratio means the median was 0, and "-" stands for it. Three significant digits are
// kept: 2.3456 prints as 2.35 and 1234.5 as 1.23e+03.
std::string Ratio(const std::optional<double>& ratio) {
  if (!ratio) return "-";
  char text[32];
  std::snprintf(text, sizeof(text), "%.3g", *ratio);
  return text;
}

// The mean of the per-launch totals to two decimals.
std::string Mean(Count total, size_t launches) {
  // Both operands are converted before dividing so that the fraction survives: a total of 7 over 2
  // launches gives 3.50. The count of launches must not be 0.
  char text[64];
  std::snprintf(text, sizeof(text), "%.2Lf",
                static_cast<long double>(total) / static_cast<long double>(launches));
  return text;
}

// Over the per-launch files only: a summed file's total is no launch's.
void WriteDistribution(const KernelSummary& k, std::ostream& out) {
  // The totals are copied because the launches are kept by process and launch number, while
  // LaunchPercentile needs ascending values. At least one launch is required, since the smallest
  // and largest are read with front() and back(); KernelSection checks this before the call.
  std::vector<Count> sums;
  sums.reserve(k.launches.size());
  Count total = 0;
  for (const auto& l : k.launches) {
    sums.push_back(l.sum);
    total += l.sum;
  }
  std::sort(sums.begin(), sums.end());
  // With 10 launches the median is the 5th smallest total, the 90th percentile the 9th and the
  // 99th the 10th, which is also the maximum.
  out << "<table class=\"distribution\">\n<tr><th>Launches</th><th>Mean</th><th>Min</th>"
         "<th>Median</th><th>90th percentile</th><th>99th percentile</th><th>Max</th></tr>\n"
         "<tr><td class=\"n\">"
      << k.launches.size() << "</td><td class=\"n\">" << Mean(total, k.launches.size())
      << "</td><td class=\"n\">" << ToDecimal(sums.front()) << "</td><td class=\"n\">"
      << ToDecimal(LaunchPercentile(sums, 0.5)) << "</td><td class=\"n\">"
      << ToDecimal(LaunchPercentile(sums, 0.9)) << "</td><td class=\"n\">"
      << ToDecimal(LaunchPercentile(sums, 0.99)) << "</td><td class=\"n\">"
      << ToDecimal(sums.back()) << "</td></tr>\n</table>\n";
}

void WriteLaunchRows(const Report& report, const std::vector<const LaunchSummary*>& launches,
                     std::ostream& out) {
  // One flag decides both the header cell and the cell in each row, so the columns stay aligned.
  // With a single directory the column would repeat the same value throughout.
  const bool several = report.directories.size() > 1;
  out << "<table>\n<tr><th>Launch</th><th>File</th><th>Bytes</th><th>Non-zero</th>"
         "<th>Sum</th><th>Max</th><th>All zero</th>"
      << (several ? "<th>Directory</th>" : "") << "</tr>\n";
  for (const LaunchSummary* l : launches) {
    out << "<tr" << (l->AllZero() ? " class=\"all-zero\"" : "") << "><td class=\"n\">" << l->launch
        << "</td><td>" << HtmlText(l->file) << "</td><td class=\"n\">" << l->bytes
        << "</td><td class=\"n\">" << l->nonzero << "</td><td class=\"n\">" << ToDecimal(l->sum)
        << "</td><td class=\"n\">" << l->max << "</td><td>" << (l->AllZero() ? "yes" : "")
        << "</td>";
    if (several) out << "<td>" << ShortHtmlText(report.directories[l->directory]) << "</td>";
    out << "</tr>\n";
  }
  out << "</table>\n";
}

// Every launch when few, else the highest ones.
void WriteLaunches(const Report& report, const KernelSummary& k, PageOmissions* omitted,
                   std::ostream& out) {
  std::vector<const LaunchSummary*> launches;
  for (const auto& l : k.launches) launches.push_back(&l);
  // At the limit the list is complete and keeps its order by process and launch. One launch more
  // and it shrinks to the highest ten: 50 launches give 50 rows, 51 give 10.
  if (launches.size() <= kListedLaunches) {
    WriteLaunchRows(report, launches, out);
    return;
  }
  // The early return above guarantees more elements than kHighestLaunches, so the middle iterator
  // is in range. Equal sums are ordered by process, then launch number, because partial_sort
  // promises no order among equals and the page would otherwise be free to vary.
  std::partial_sort(launches.begin(), launches.begin() + kHighestLaunches, launches.end(),
                    [](const LaunchSummary* a, const LaunchSummary* b) {
                      if (a->sum != b->sum) return a->sum > b->sum;
                      return a->process != b->process ? a->process < b->process
                                                      : a->launch < b->launch;
                    });
  launches.resize(kHighestLaunches);
  out << "<h3>The " << kHighestLaunches << " highest launches</h3>\n";
  WriteLaunchRows(report, launches, out);
  // Counted from k.launches, since the pointer list has already been cut: 51 launches leave 41
  // unlisted.
  const size_t rest = k.launches.size() - kHighestLaunches;
  out << "<p class=\"omitted\">" << rest
      << " more launches are not listed here: <code>--kernel</code> with this kernel's name "
         "lists every launch in the tables, <code>--json</code> or <code>--csv</code>; "
         "<code>--sqlite FILE</code> keeps every launch and counter.</p>\n";
  omitted->unlisted_launches += rest;
  ++omitted->listed_kernels;
}

void WriteProcesses(const Report& report, const KernelSummary& k, PageOmissions* omitted,
                    std::ostream& out) {
  // The spread is set when more than one process read a result file. A report can have several
  // processes and still no spread, in which case the table stands alone.
  if (k.spread) {
    const Spread& s = *k.spread;
    out << "<p class=\"spread\">Over " << s.processes << " processes: minimum " << ToDecimal(s.min)
        << ", median " << s.MedianText() << ", maximum " << ToDecimal(s.max) << " in "
        << ShortHtmlText(report.ProcessName(s.max_process)) << " (max/median "
        << Ratio(s.MaxToMedian()) << "). A process without the kernel counts 0.</p>\n";
  }
  std::vector<const ProcessTotal*> rows;
  for (const auto& p : k.processes) rows.push_back(&p);
  if (rows.size() > kListedProcesses) {
    // Equal totals put the lower process index first, which also settles who gets the last row.
    std::partial_sort(rows.begin(), rows.begin() + kListedProcesses, rows.end(),
                      [](const ProcessTotal* a, const ProcessTotal* b) {
                        return a->total != b->total ? a->total > b->total : a->process < b->process;
                      });
    // The excess must be added before the resize: 20 processes show 16 rows and add 4.
    omitted->processes += rows.size() - kListedProcesses;
    rows.resize(kListedProcesses);
  }
  out << "<table>\n<tr><th>Process</th><th>Launches</th><th>Total</th>"
         "<th>All-zero launches</th></tr>\n";
  for (const ProcessTotal* p : rows) {
    out << "<tr><td>" << ShortHtmlText(report.ProcessName(p->process)) << "</td><td class=\"n\">"
        << p->launches.Text() << "</td><td class=\"n\">" << ToDecimal(p->total)
        << "</td><td class=\"n\">" << p->all_zero << "</td></tr>\n";
  }
  out << "</table>\n";
  if (rows.size() < k.processes.size()) {
    out << "<p class=\"omitted\">The " << rows.size() << " processes of the largest totals of "
        << k.processes.size() << "; the text tables and <code>--csv=kernels</code> cover "
        << "all.</p>\n";
  }
}

// The summed files, the largest first when there are many.
void WriteSummed(const Report& report, const KernelSummary& k, PageOmissions* omitted,
                 std::ostream& out) {
  std::vector<const LaunchSummary*> files;
  for (const auto& l : k.summed) files.push_back(&l);
  // Unlike the per-launch list, this one is cut to the limit itself: 53 files show 50 and add 3.
  // Up to the limit the files stay in process order; beyond it they are sorted by sum.
  if (files.size() > kListedLaunches) {
    std::partial_sort(files.begin(), files.begin() + kListedLaunches, files.end(),
                      [](const LaunchSummary* a, const LaunchSummary* b) {
                        return a->sum != b->sum ? a->sum > b->sum : a->process < b->process;
                      });
    omitted->summed_files += files.size() - kListedLaunches;
    files.resize(kListedLaunches);
  }
  out << "<h3>Summed files</h3>\n<table>\n<tr><th>File</th><th>Launches</th><th>Bytes</th>"
         "<th>Non-zero</th><th>Sum</th><th>Max</th><th>Process</th></tr>\n";
  for (const LaunchSummary* l : files) {
    // A summed file whose launches are not known says "unknown", so that it cannot be mistaken for
    // a count of 0.
    out << "<tr" << (l->AllZero() ? " class=\"all-zero\"" : "") << "><td>" << ShortHtmlText(l->file)
        << "</td><td class=\"n\">" << (l->launches ? std::to_string(*l->launches) : "unknown")
        << "</td><td class=\"n\">" << l->bytes << "</td><td class=\"n\">" << l->nonzero
        << "</td><td class=\"n\">" << ToDecimal(l->sum) << "</td><td class=\"n\">" << l->max
        << "</td><td>" << ShortHtmlText(report.ProcessName(l->process)) << "</td></tr>\n";
  }
  out << "</table>\n";
  if (files.size() < k.summed.size()) {
    out << "<p class=\"omitted\">The " << files.size() << " summed files of the largest sums of "
        << k.summed.size() << "; <code>--json</code> and <code>--csv</code> list all.</p>\n";
  }
}

void WriteCounters(const KernelSummary& k, PageOmissions* omitted, std::ostream& out) {
  if (k.top.empty()) return;
  // The list arrives hottest first, so cutting its tail keeps the hottest counters and the loop
  // index gives the rank. With 60 counters, 50 are shown and 10 are added to the omissions.
  const size_t shown = std::min(k.top.size(), kListedCounters);
  out << "<table>\n<tr><th>Rank</th><th>Counter index</th><th>Count</th></tr>\n";
  for (size_t i = 0; i < shown; ++i) {
    out << "<tr><td class=\"n\">" << i + 1 << "</td><td class=\"n\">" << k.top[i].index
        << "</td><td class=\"n\">" << ToDecimal(k.top[i].value) << "</td></tr>\n";
  }
  out << "</table>\n";
  if (shown < k.top.size()) {
    out << "<p class=\"omitted\">" << k.top.size() - shown
        << " more of the hottest counters are in the text tables and the JSON.</p>\n";
    omitted->counters += k.top.size() - shown;
  }
}

}  // namespace

std::string KernelSection(const Report& report, const KernelSummary& k, PageOmissions* omitted) {
  std::ostringstream out;
  // The singular needs an exactly known count of 1. An unknown count compares unequal to it and
  // gets the plural, as in "at least 12 launches".
  out << "<section class=\"kernel\">\n<h2>" << Name(k.name) << "</h2>\n<p>" << k.launch_count.Text()
      << (k.launch_count.Exact() == Count{1} ? " launch" : " launches");
  if (!k.summed.empty()) {
    out << " (" << k.summed.size() << " summed " << (k.summed.size() == 1 ? "file" : "files")
        << ", " << k.launches.size() << " per-launch)";
  }
  out << ", total " << ToDecimal(k.total);
  if (k.all_zero > 0) out << ", " << k.all_zero << " of them all zero";
  // The span is one past the last non-zero index and is 0 when every counter is zero. The test
  // keeps the unsigned subtraction from wrapping; a span of 1000 reads "counters 0 to 999".
  if (k.strip_span > 0) {
    out << "; the strip shows counters 0 to " << k.strip_span - 1 << " in " << k.strip.size()
        << " bins";
  }
  out << ".</p>\n";
  WriteHeatStrip(k, out);
  out << "<h3>Total per launch</h3>\n";
  if (!k.summed.empty()) {
    out << "<p class=\"note\">The launches of a summed file were summed on the device: it "
           "has no per-launch totals, so "
        << (k.launches.empty() ? "this kernel has no distribution and no highest launches"
                               : "the distribution and the launches below are of the "
                                 "per-launch files only")
        << ". Record without <code>--aggregate kernel</code> for every launch's figures.</p>\n";
  }
  // A kernel with nothing but summed files has no per-launch totals, and the distribution cannot
  // be formed from an empty list.
  if (!k.launches.empty()) {
    WriteDistribution(k, out);
    WriteLaunchChart(report, k, out);
  }
  // The test is on the report's processes, not the kernel's, so a kernel launched in one process
  // of several still tells which one.
  if (report.processes.size() > 1) WriteProcesses(report, k, omitted, out);
  if (!k.launches.empty()) WriteLaunches(report, k, omitted, out);
  if (!k.summed.empty()) WriteSummed(report, k, omitted, out);
  WriteCounters(k, omitted, out);
  out << "</section>\n";
  return out.str();
}

}  // namespace cli
}  // namespace tuskel
