// The report as text tables for a reader at a terminal.
#include "tools/report_model.h"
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
    out << "\nKernels per directory\n";
    TextTable per_dir({"Kernel", "Directory", "Launches", "Total", "All zero"},
                      {false, false, true, true, true});
    for (const auto& k : report.kernels) {
      for (const auto& d : k.directories) {
        per_dir.Add({DisplayName(k.name), report.directories[d.directory],
                     std::to_string(d.launches), ToDecimal(d.total),
                     d.all_zero > 0 ? std::to_string(d.all_zero) : ""});
      }
    }
    per_dir.Print(out, "  ");
  }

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
