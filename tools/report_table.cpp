// The report as text tables for a reader at a terminal.
#include <cstdio>

#include "tools/report_model.h"
#include "tools/report_writers.h"
#include "tools/text_escape.h"
#include "tools/text_table.h"

namespace tuskel {
namespace cli {
namespace {

// Used both in the column and in the note that explains it, so the two agree.
const char kAllZeroMark[] = "yes";

// Writes the summary lines above the tables. The lines on summed files, processes, the filter and
// left-out kernels appear only when they have something to tell.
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
  if (const size_t summed = report.SummedFiles()) {
    out << "Summed files: " << summed
        << ", each of a kernel's counters summed over its launches in one process\n";
  }
  // Without manifests, the line is worth showing only when some directory holds more than one
  // process.
  if (report.Described() || report.processes.size() > report.directories.size()) {
    out << "Processes: " << report.processes.size() << "; manifests: " << report.manifests << "\n";
  }
  if (!report.kernel_filter.empty()) {
    out << "Kernels matching: " << ShownText(report.kernel_filter) << " (" << report.filtered_out
        << " result files of other kernels left out)\n";
  }
  // report.kernels holds just the kernels that were kept: with 10 kept and 5 left out, this says
  // that the 10 of the largest totals are shown and 5 more are left out.
  if (report.kernels_left_out > 0) {
    out << "Kernels shown: the " << report.kernels.size() << " of the largest totals; "
        << report.kernels_left_out << " more with a total of " << ToDecimal(report.left_out_total)
        << " left out (--top)\n";
  }
}

// Three significant digits are enough to spot an outlier: 1.2345 prints as 1.23, and 1234.5 as
// 1.23e+03. Without a ratio the cell is "-".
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
    // Kernels without a spread get no row.
    if (!k.spread) continue;
    const Spread& s = *k.spread;
    spread.Add({DisplayName(k.name), std::to_string(s.processes), ToDecimal(s.min), s.MedianText(),
                ToDecimal(s.max), Ratio(s.MaxToMedian()), report.ProcessName(s.max_process)});
  }
  spread.Print(out, "  ");
}

void WriteSummedNote(std::ostream& out) {
  out << "  A summed kernel's launches are counted by its process's manifest (\"unknown\"\n"
         "  without one). Its summed files hold no figures of single launches; those exist\n"
         "  only for per-launch files (record without --aggregate kernel).\n";
}

// Only a missing value becomes "-"; a known zero prints as 0.
std::string Or(const std::optional<uint64_t>& value) {
  return value ? std::to_string(*value) : "-";
}

// What each process's manifest says of it.
void WriteProcesses(const Report& report, std::ostream& out) {
  out << "\nProcesses\n";
  TextTable table({"Process", "Directory", "Aggregate", "Seen", "Recorded", "Filtered",
                   "Never written", "Command line"},
                  {false, false, false, true, true, true, true, false});
  bool cut = false;
  for (size_t i = 0; i < report.processes.size(); ++i) {
    const Process& p = report.processes[i];
    // A process without a manifest has nothing to show here. The loop runs over indexes because
    // ProcessName takes the position among all processes, skipped ones included.
    if (p.manifest.empty()) continue;
    std::string command;
    std::string aggregate;
    if (p.described) {
      // The words are joined by single spaces without quoting, so an argument that contains a
      // space looks like two. This is for reading, not for running again.
      for (const auto& word : p.described->command_line) {
        command += (command.empty() ? "" : " ") + word;
      }
      aggregate = p.described->aggregate;
    }
    std::vector<std::string> row = {report.ProcessName(i),
                                    report.Location(p.directory, p.subdirectory)};
    row.push_back(aggregate.empty() ? "-" : aggregate);
    if (p.end) {
      for (uint64_t n : {p.end->launches_seen, p.end->launches_recorded, p.end->launches_filtered,
                         p.end->launches_never_written}) {
        row.push_back(std::to_string(n));
      }
    } else {
      // Remembers that some row shows dashes, so the note below the table is printed only when
      // needed. The four dashes stand in for the four counts, which keeps the command line in its
      // own column.
      cut = true;
      row.insert(row.end(), 4, "-");
    }
    row.push_back(command);
    table.Add(row);
  }
  table.Print(out, "  ");
  if (cut) {
    out << "  \"-\": the manifest has no end line; the process ended before the collector\n"
           "  was unloaded (killed?), and its last launches may have no file.\n";
  }
}

// Every result file: per-launch files, then summed ones, kernel by kernel.
void WriteFiles(const Report& report, std::ostream& out) {
  const bool several = report.directories.size() > 1;
  const bool summed = report.SummedFiles() > 0;
  const bool described = report.Described();
  // Beside the directory, a process column says more only for process directories and
  // manifests.
  bool processes = described;
  for (const auto& p : report.processes) processes = processes || !p.subdirectory.empty();
  out << "\nLaunches\n";
  std::vector<std::string> header = {"Kernel",   "Launch", "File", "Bytes",
                                     "Non-zero", "Sum",    "Max",  "All zero"};
  std::vector<bool> right = {false, true, false, true, true, true, true, false};
  // Adds the title and its alignment together, so that header and right keep the same length. The
  // order of the calls below must match the order in which the row cells are added further down,
  // under the same conditions; otherwise cells end up under the wrong titles.
  auto column = [&](bool shown, const char* title, bool to_right) {
    if (!shown) return;
    header.push_back(title);
    right.push_back(to_right);
  };
  column(several, "Directory", false);
  column(summed, "Launches", true);
  column(processes, "Process", false);
  column(described, "Index", true);
  column(described, "Stream", false);
  TextTable launches(header, right);
  for (const auto& k : report.kernels) {
    // Both lists go through the same row code; summed files follow the per-launch files of their
    // kernel.
    for (const auto* files : {&k.launches, &k.summed}) {
      for (const auto& l : *files) {
        std::vector<std::string> row = {DisplayName(l.kernel),
                                        l.summed ? "sum" : std::to_string(l.launch),
                                        l.file,
                                        std::to_string(l.bytes),
                                        std::to_string(l.nonzero),
                                        ToDecimal(l.sum),
                                        std::to_string(l.max),
                                        l.AllZero() ? kAllZeroMark : ""};
        if (several) row.push_back(report.directories[l.directory]);
        // The number of launches in a file is optional; when it is not known, the cell says so and
        // does not show 0.
        if (summed) row.push_back(l.launches ? std::to_string(*l.launches) : "unknown");
        if (processes) row.push_back(report.ProcessName(l.process));
        if (described) {
          // A file that no manifest describes gets "-" for both its index and its stream.
          row.push_back(Or(l.described ? l.described->launch_index : std::nullopt));
          row.push_back(l.described && !l.described->stream.empty() ? l.described->stream : "-");
        }
        launches.Add(row);
      }
    }
  }
  launches.Print(out, "  ");
}

// Tells whether the note on all-zero launches is needed below the table of files.
bool AnyAllZero(const Report& report) {
  for (const auto& k : report.kernels) {
    if (k.all_zero > 0) return true;
  }
  return false;
}

}  // namespace

// Writes the sections from the general to the detailed: summary, kernels, processes, single files,
// hottest counters, problems. Sections that depend on summed files, several processes or manifests
// are left out when the report has none.
void WriteTable(const Report& report, std::ostream& out) {
  WriteHeader(report, out);
  const bool several_processes = report.processes.size() > 1;

  const bool summed = report.SummedFiles() > 0;
  out << "\nKernels, by total count\n";
  std::vector<std::string> kernel_header = {"Kernel", "Launches", "Non-zero", "Total", "All zero"};
  std::vector<bool> kernel_right = {false, true, true, true, true};
  // The extra column and its cell in each row depend on the same flag, so rows and header stay
  // equally long.
  if (summed) {
    kernel_header.push_back("Summed files");
    kernel_right.push_back(true);
  }
  TextTable kernels(kernel_header, kernel_right);
  for (const auto& k : report.kernels) {
    std::vector<std::string> row = {DisplayName(k.name), k.launch_count.Text(),
                                    std::to_string(k.nonzero), ToDecimal(k.total),
                                    k.all_zero > 0 ? std::to_string(k.all_zero) : ""};
    // A kernel without summed files gets an empty cell, not a missing one.
    if (summed) row.push_back(k.summed.empty() ? "" : std::to_string(k.summed.size()));
    kernels.Add(row);
  }
  kernels.Print(out, "  ");
  if (summed) WriteSummedNote(out);

  // With a single process this table would only repeat the totals above.
  if (several_processes) {
    out << "\nKernels per process\n";
    TextTable per_process({"Kernel", "Process", "Launches", "Total", "All zero"},
                          {false, false, true, true, true});
    for (const auto& k : report.kernels) {
      for (const auto& p : k.processes) {
        per_process.Add({DisplayName(k.name), report.ProcessName(p.process), p.launches.Text(),
                         ToDecimal(p.total), p.all_zero > 0 ? std::to_string(p.all_zero) : ""});
      }
    }
    per_process.Print(out, "  ");
  }
  // Only the first kernel is asked, so the section depends on the kernels having a spread
  // together. If the first has none, the section is left out even if a later one has it.
  if (!report.kernels.empty() && report.kernels.front().spread) WriteSpread(report, out);
  if (report.Described()) WriteProcesses(report, out);

  WriteFiles(report, out);
  if (AnyAllZero(report)) {
    out << "  All zero \"" << kAllZeroMark
        << "\": every counter of the launch is zero; the kernel was most likely not\n"
           "  instrumented (the \"All zero\" column of the kernels counts such launches).\n";
  }

  out << "\nHottest counters\n";
  TextTable top({"Kernel", "Rank", "Index", "Count"}, {false, true, true, true});
  for (const auto& k : report.kernels) {
    for (size_t i = 0; i < k.top.size(); ++i) {
      // Rank is the position in k.top counted from 1, so it relies on that list already being
      // ordered by count. Index is the counter's place in the result file.
      top.Add({DisplayName(k.name), std::to_string(i + 1), std::to_string(k.top[i].index),
               ToDecimal(k.top[i].value)});
    }
  }
  top.Print(out, "  ");

  // The section is left out entirely when nothing went wrong.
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
