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
// The same cut to its first 160 characters and an ellipsis: for names that appear many
// times on the page (directories, processes), so that its size stays bounded.
std::string ShortHtmlText(const std::string& text);

// The strip of a kernel's summed counters: x the counter index, the colour the count
// (log scale), then the colour scale with the counts that its colours stand for.
void WriteHeatStrip(const KernelSummary& kernel, std::ostream& out);

// A kernel's total per launch: x the launch number, y the total, one series per process
// (one for all when there are more than eight). Every launch is a point while they are
// few; past that, the launch numbers are cut into columns and each series shows its
// largest and smallest total per column, and the highest launches are points.
void WriteLaunchChart(const Report& report, const KernelSummary& kernel, std::ostream& out);

// The first max_kernels kernels' totals as horizontal bars, in report order.
void WriteTotalsChart(const Report& report, size_t max_kernels, std::ostream& out);

}  // namespace cli
}  // namespace tuskel
