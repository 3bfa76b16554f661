// The report as CSV, one row per launch; the problems have no row (tuskel report prints
// them on standard error).
#include "tools/report.h"

namespace tuskel {
namespace cli {
namespace {

std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

}  // namespace

void WriteCsv(const Report& report, std::ostream& out) {
  out << "kernel,launch,file,bytes,nonzero,sum,max\n";
  for (const auto& k : report.kernels) {
    for (const auto& l : k.launches) {
      out << CsvField(l.kernel) << "," << l.launch << "," << CsvField(l.file) << "," << l.bytes
          << "," << l.nonzero << "," << ToDecimal(l.sum) << "," << l.max << "\n";
    }
  }
}

}  // namespace cli
}  // namespace tuskel
