// The report as CSV: one row per launch, or with --csv=kernels one row per kernel with
// its spread over the processes. The problems have no row (tuskel report prints them on
// standard error). Cells are escaped by CsvField, so that no name runs as a spreadsheet
// formula.
#include <cstdio>

#include "tools/report_model.h"
#include "tools/report_writers.h"
#include "tools/text_escape.h"

namespace tuskel {
namespace cli {

void WriteCsv(const Report& report, std::ostream& out) {
  out << "kernel,launch,file,bytes,nonzero,sum,max,directory,all_zero\n";
  for (const auto& k : report.kernels) {
    for (const auto& l : k.launches) {
      out << CsvField(l.kernel) << "," << l.launch << "," << CsvField(l.file) << "," << l.bytes
          << "," << l.nonzero << "," << ToDecimal(l.sum) << "," << l.max << ","
          << CsvField(report.directories[l.directory]) << "," << (l.AllZero() ? 1 : 0) << "\n";
    }
  }
}

void WriteKernelCsv(const Report& report, std::ostream& out) {
  out << "kernel,launches,nonzero,total,all_zero,processes,min,median,max,max_process,"
         "max_to_median\n";
  for (const auto& k : report.kernels) {
    out << CsvField(k.name) << "," << k.launches.size() << "," << k.nonzero << ","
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
    out << "\n";
  }
}

}  // namespace cli
}  // namespace tuskel
