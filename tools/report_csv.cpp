// The report as CSV, one row per launch; the problems have no row (tuskel report prints
// them on standard error). Cells are escaped by CsvField, so that no name runs as a
// spreadsheet formula.
#include "tools/report_model.h"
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

}  // namespace cli
}  // namespace tuskel
