// The report as text tables for a reader at a terminal.
#include <cstdio>

#include "tools/report_model.h"
#include "tools/report_writers.h"
#include "tools/text_escape.h"
#include "tools/text_table.h"

namespace tuskel {
namespace cli {
namespace {

const char kAllZeroMark[] = "yes";

void WriteHeader(const Report& report, std::ostream& out) {
  if (report.directories.size() == 1) {
    out << "Data directory: " << ShownText(report.directories[0]) << "\n";
  } else {
    out << "Data directories: " << report.directories.size() << "\n";
    for (const auto& dir : report.directories) out << "  " << ShownText(dir) << "\n";
  }
  out << "Result files: " << report.ResultFiles() << " (" << report.kernels.size()
      << (report.kernels.size() == 1 ? " kernel" : " kernels")
      << "); other files: " << report.other_files.size() << "; problems: " << report.problems.size()
      << "; counters: " << report.word_size << "-byte words\n";
  if (!report.kernel_filter.empty()) {
    out << "Kernels matching: " << ShownText(report.kernel_filter) << " (" << report.filtered_out
        << " result files of other kernels left out)\n";
  }
  if (report.kernels_left_out > 0) {
    out << "Kernels shown: the " << report.kernels.size() << " of the largest totals; "
        << report.kernels_left_out << " more with a total of " << ToDecimal(report.left_out_total)
        << " left out (--top)\n";
  }
}

std::string Ratio(const std::optional<double>& ratio) {
  if (!ratio) return "-";
  char text[32];
  std::snprintf(text, sizeof(text), "%.3g", *ratio);
  return text;
}

// Each kernel's total over the processes: who is the outlier.
void WriteSpread(const Report& report, std::ostream& out) {
  out << "\nKernels over processes (a process without the kernel counts 0)\n";
  TextTable spread({"Kernel", "Processes", "Min", "Median", "Max", "Max/median", "Max in"},
                   {false, true, true, true, true, true, false});
  for (const auto& k : report.kernels) {
    if (!k.spread) continue;
    const Spread& s = *k.spread;
    spread.Add({DisplayName(k.name), std::to_string(s.processes), ToDecimal(s.min), s.MedianText(),
                ToDecimal(s.max), Ratio(s.MaxToMedian()), report.ProcessName(s.max_process)});
  }
  spread.Print(out, "  ");
}

bool AnyAllZero(const Report& report) {
  for (const auto& k : report.kernels) {
    if (k.all_zero > 0) return true;
  }
  return false;
}

}  // namespace

void WriteTable(const Report& report, std::ostream& out) {
  WriteHeader(report, out);
  const bool several = report.directories.size() > 1;

  out << "\nKernels, by total count\n";
  TextTable kernels({"Kernel", "Launches", "Non-zero", "Total", "All zero"},
                    {false, true, true, true, true});
  for (const auto& k : report.kernels) {
    kernels.Add({DisplayName(k.name), std::to_string(k.launches.size()), std::to_string(k.nonzero),
                 ToDecimal(k.total), k.all_zero > 0 ? std::to_string(k.all_zero) : ""});
  }
  kernels.Print(out, "  ");

  if (several) {
    out << "\nKernels per process\n";
    TextTable per_process({"Kernel", "Process", "Launches", "Total", "All zero"},
                          {false, false, true, true, true});
    for (const auto& k : report.kernels) {
      for (const auto& p : k.processes) {
        per_process.Add({DisplayName(k.name), report.ProcessName(p.process),
                         std::to_string(p.launches), ToDecimal(p.total),
                         p.all_zero > 0 ? std::to_string(p.all_zero) : ""});
      }
    }
    per_process.Print(out, "  ");
  }
  if (!report.kernels.empty() && report.kernels.front().spread) WriteSpread(report, out);

  out << "\nLaunches\n";
  std::vector<std::string> header = {"Kernel",   "Launch", "File", "Bytes",
                                     "Non-zero", "Sum",    "Max",  "All zero"};
  std::vector<bool> right = {false, true, false, true, true, true, true, false};
  if (several) {
    header.push_back("Directory");
    right.push_back(false);
  }
  TextTable launches(header, right);
  for (const auto& k : report.kernels) {
    for (const auto& l : k.launches) {
      std::vector<std::string> row = {
          DisplayName(l.kernel),   std::to_string(l.launch),       l.file,
          std::to_string(l.bytes), std::to_string(l.nonzero),      ToDecimal(l.sum),
          std::to_string(l.max),   l.AllZero() ? kAllZeroMark : ""};
      if (several) row.push_back(report.directories[l.directory]);
      launches.Add(row);
    }
  }
  launches.Print(out, "  ");
  if (AnyAllZero(report)) {
    out << "  All zero \"" << kAllZeroMark
        << "\": every counter of the launch is zero; the kernel was most likely not\n"
           "  instrumented (the \"All zero\" column of the kernels counts such launches).\n";
  }

  out << "\nHottest counters\n";
  TextTable top({"Kernel", "Rank", "Index", "Count"}, {false, true, true, true});
  for (const auto& k : report.kernels) {
    for (size_t i = 0; i < k.top.size(); ++i) {
      top.Add({DisplayName(k.name), std::to_string(i + 1), std::to_string(k.top[i].index),
               ToDecimal(k.top[i].value)});
    }
  }
  top.Print(out, "  ");

  if (!report.problems.empty()) {
    out << "\nProblems\n";
    for (const auto& p : report.problems) {
      out << "  " << ShownText(report.Location(p.directory, p.file)) << ": " << ShownText(p.reason)
          << "\n";
    }
  }
}

}  // namespace cli
}  // namespace tuskel
