// The report's writers, one per output format, each in a file of its own
// (report_<format>.cpp).
#pragma once

#include <ostream>

#include "tools/report_model.h"

namespace tuskel {
namespace cli {

void WriteTable(const Report& report, std::ostream& out);
void WriteJson(const Report& report, std::ostream& out);
void WriteCsv(const Report& report, std::ostream& out);
// One row per kernel: its totals and, with several processes, its spread over them.
void WriteKernelCsv(const Report& report, std::ostream& out);
// The page stays small whatever the run's size: it says what it leaves out.
void WriteHtml(const Report& report, std::ostream& out);

}  // namespace cli
}  // namespace tuskel
