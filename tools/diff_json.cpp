// The comparison as one JSON document: raw counts are exact integers; the compared
// figures are exact integers for totals and means to two decimals per launch; the ratio
// and the change in percent are numbers, or null where A's figure is zero.
#include <cmath>
#include <cstdio>

#include "tools/diff.h"
#include "tools/text_escape.h"

namespace tuskel {
namespace cli {
namespace {

std::string Number(const std::optional<double>& value) {
  if (!value || !std::isfinite(*value)) return "null";
  char text[32];
  std::snprintf(text, sizeof(text), "%.6g", *value);
  return text;
}

const char* CrossedJson(Crossed crossed) {
  return crossed == Crossed::kAbove   ? "\"above\""
         : crossed == Crossed::kBelow ? "\"below\""
                                      : "null";
}

// B - A of a counter's figure, with its sign only when negative.
std::string CounterChangeJson(Compared compared, const CounterChange& c, const KernelDiff& k) {
  if (compared == Compared::kTotals) {
    return c.a == c.b ? "0" : c.b > c.a ? ToDecimal(c.b - c.a) : "-" + ToDecimal(c.a - c.b);
  }
  char text[48];
  std::snprintf(text, sizeof(text), "%.2Lf",
                Figure(compared, c.b, k.LaunchesB()) - Figure(compared, c.a, k.LaunchesA()));
  return text;
}

// A side's launches: 0 where the kernel is not, null where a summed file's are unknown.
std::string Launches(const KernelSummary* kernel) {
  if (kernel == nullptr) return "0";
  const std::optional<Count> exact = kernel->launch_count.Exact();
  return exact ? ToDecimal(*exact) : "null";
}

}  // namespace

void WriteDiffJson(const RunDiff& diff, std::ostream& out) {
  const Compared compared = diff.compared;
  out << "{\n  \"a\": " << JsonString(diff.a->directories[0])
      << ",\n  \"b\": " << JsonString(diff.b->directories[0])
      << ",\n  \"word_size\": " << diff.a->word_size << ",\n  \"kernel_filter\": "
      << (diff.a->kernel_filter.empty() ? "null" : JsonString(diff.a->kernel_filter))
      << ",\n  \"compared\": \"" << (compared == Compared::kPerLaunch ? "per launch" : "totals")
      << "\", \"fail_above\": " << Number(diff.thresholds.above)
      << ", \"fail_below\": " << Number(diff.thresholds.below) << ", \"crossed\": " << diff.crossed
      << ", \"left_out\": " << diff.left_out << ",\n  \"kernels\": [";
  for (size_t i = 0; i < diff.kernels.size(); ++i) {
    const KernelDiff& k = diff.kernels[i];
    const long double a = Figure(compared, k.TotalA(), k.LaunchesA());
    const long double b = Figure(compared, k.TotalB(), k.LaunchesB());
    const bool judged = k.InBoth() && k.comparable;
    out << (i ? "," : "") << "\n    {\"name\": " << JsonString(k.name) << ", \"in\": \"" << k.Side()
        << "\", \"launches_a\": " << Launches(k.a) << ", \"launches_b\": " << Launches(k.b)
        << ", \"total_a\": " << ToDecimal(k.TotalA()) << ", \"total_b\": " << ToDecimal(k.TotalB())
        << ", \"comparable\": " << (k.comparable ? "true" : "false") << ",\n     \"figure_a\": "
        << (FigureKnown(compared, k.a) ? FigureText(compared, k.TotalA(), k.LaunchesA()) : "null")
        << ", \"figure_b\": "
        << (FigureKnown(compared, k.b) ? FigureText(compared, k.TotalB(), k.LaunchesB()) : "null")
        << ", \"ratio\": " << (judged ? Number(Ratio(a, b)) : "null")
        << ", \"change_percent\": " << (judged ? Number(k.change_percent) : "null")
        << ", \"crossed\": " << CrossedJson(k.crossed) << ",\n     \"changed\": [";
    for (size_t c = 0; c < k.changed.size(); ++c) {
      const CounterChange& change = k.changed[c];
      out << (c ? ", " : "") << "{\"index\": " << change.index
          << ", \"a\": " << FigureText(compared, change.a, k.LaunchesA())
          << ", \"b\": " << FigureText(compared, change.b, k.LaunchesB())
          << ", \"change\": " << CounterChangeJson(compared, change, k) << "}";
    }
    out << "]}";
  }
  out << "\n  ]\n}\n";
}

}  // namespace cli
}  // namespace tuskel
