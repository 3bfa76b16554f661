// The report as CSV: one row per result file, or with --csv=kernels one row per kernel
// with its spread over the processes. Summed files, process directories and manifests
// add columns at the end, so that the columns of a run without them stay as they were. The problems
// have no row (tuskel report prints them on standard error). Cells are escaped by CsvField, so that
// no name runs as a spreadsheet formula.
#include <cstdio>

#include "tools/report_model.h"
#include "tools/report_writers.h"
#include "tools/text_escape.h"

namespace tuskel {
namespace cli {

namespace {

std::string Cell(const std::optional<uint64_t>& value) {
  return value ? std::to_string(*value) : "";
}

std::string Cell(const std::optional<Count>& value) { return value ? ToDecimal(*value) : ""; }

bool HasProcessColumns(const Report& report) {
  if (report.SummedFiles() > 0 || report.Described()) return true;
  for (const auto& p : report.processes) {
    if (!p.subdirectory.empty()) return true;
  }
  return false;
}

}  // namespace

void WriteCsv(const Report& report, std::ostream& out) {
  const bool more = HasProcessColumns(report);
  out << "kernel,launch,file,bytes,nonzero,sum,max,directory,all_zero"
      << (more ? ",summed,launches,process,launch_index,stream" : "") << "\n";
  for (const auto& k : report.kernels) {
    for (const auto* files : {&k.launches, &k.summed}) {
      for (const auto& l : *files) {
        out << CsvField(l.kernel) << "," << (l.summed ? "" : std::to_string(l.launch)) << ","
            << CsvField(l.file) << "," << l.bytes << "," << l.nonzero << "," << ToDecimal(l.sum)
            << "," << l.max << "," << CsvField(report.directories[l.directory]) << ","
            << (l.AllZero() ? 1 : 0);
        if (more) {
          out << "," << (l.summed ? 1 : 0) << "," << Cell(l.launches) << ","
              << CsvField(report.ProcessName(l.process)) << ","
              << Cell(l.described ? l.described->launch_index : std::nullopt) << ","
              << (l.described ? CsvField(l.described->stream) : "");
        }
        out << "\n";
      }
    }
  }
}

// The launches of a kernel with a summed file of unknown count are an empty cell.
void WriteKernelCsv(const Report& report, std::ostream& out) {
  const bool summed = report.SummedFiles() > 0;
  out << "kernel,launches,nonzero,total,all_zero,processes,min,median,max,max_process,"
         "max_to_median"
      << (summed ? ",summed_files" : "") << "\n";
  for (const auto& k : report.kernels) {
    out << CsvField(k.name) << "," << Cell(k.launch_count.Exact()) << "," << k.nonzero << ","
        << ToDecimal(k.total) << "," << k.all_zero << "," << (k.spread ? k.spread->processes : 1);
    if (k.spread) {
      const Spread& s = *k.spread;
      std::string ratio;
      if (const std::optional<double> r = s.MaxToMedian()) {
        char text[32];
        std::snprintf(text, sizeof(text), "%.6g", *r);
        ratio = text;
      }
      out << "," << ToDecimal(s.min) << "," << s.MedianText() << "," << ToDecimal(s.max) << ","
          << CsvField(report.ProcessName(s.max_process)) << "," << ratio;
    } else {
      out << ",,,,,";
    }
    if (summed) out << "," << k.summed.size();
    out << "\n";
  }
}

}  // namespace cli
}  // namespace tuskel
