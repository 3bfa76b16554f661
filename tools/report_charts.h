// The pictures of the HTML page, all inline SVG or plain HTML with no script and no
// outside resource: each kernel's heat strip with its axis and colour scale, its total
// per launch, and the kernels' totals side by side.
#pragma once

#include <ostream>
#include <string>

#include "tools/report_model.h"

namespace tuskel {
namespace cli {

// Text for the page: ShownText with HTML's escapes.
std::string HtmlText(const std::string& text);

// The strip of a kernel's summed counters: x the counter index, the colour the count
// (log scale), then the colour scale with the counts that its colours stand for.
void WriteHeatStrip(const KernelSummary& kernel, std::ostream& out);

// A kernel's total per launch: x the launch number, y the total, one series per
// directory.
void WriteLaunchChart(const Report& report, const KernelSummary& kernel, std::ostream& out);

// The kernels' totals as horizontal bars, in report order.
void WriteTotalsChart(const Report& report, std::ostream& out);

}  // namespace cli
}  // namespace tuskel
