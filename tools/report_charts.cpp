/*
 * Writes the HTML page's charts as inline SVG with their legends: a kernel's heat strip, its
 * totals per launch, and the totals of the kernels side by side. Each chart first finds its
 * largest value, then scales everything it draws by that, and goes straight to the output stream.
 * Names pass through ShownText and then Escape on their way into the markup. The launch chart has
 * two modes, single points or columns of launch numbers, and both share one LaunchPlot that must
 * hold the full range before anything is drawn.
 */
#include "tools/report_charts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <vector>

#include "tools/text_escape.h"

namespace tuskel {
namespace cli {
namespace {

// Covers element text and quoted attributes. It works character by character in one pass, so the
// ampersands it adds are not escaped again; bytes of multi-byte characters go through unchanged.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The full name, for tooltips and aria labels, where length does not disturb the layout.
std::string Name(const std::string& name) { return HtmlText(DisplayName(name)); }

const char kZeroColour[] = "#eef0f4";

// Zero is pale grey; other counts go from pale yellow to deep red on a log scale, so
// that a few very hot counters do not hide the warm ones.
std::string HeatColour(Count value, Count hottest) {
  // A hottest of 0 must stop here too: log1p(0) is 0 and would be the divisor below.
  if (value == 0 || hottest == 0) return kZeroColour;
  // With hottest 9999, a value of 99 gives log(100) / log(10000) = 0.5, halfway between the end
  // colours: #d27663.
  double t = std::log1p(static_cast<double>(value)) / std::log1p(static_cast<double>(hottest));
  // Keeps every channel between its two end values, and so within two hex digits, whatever the
  // rounding.
  t = std::clamp(t, 0.0, 1.0);
  auto mix = [t](int from, int to) {
    return static_cast<int>(std::lround(from + (to - from) * t));
  };
  // Seven characters and the terminating null.
  char colour[8];
  std::snprintf(colour, sizeof(colour), "#%02x%02x%02x", mix(255, 165), mix(236, 0), mix(160, 38));
  return colour;
}

// A number for an axis: exact while short, else three significant digits.
std::string AxisNumber(double value) {
  // 250000 stays 250000, while 1234567 becomes 1.23e+06.
  char text[32];
  if (value < 1e6) {
    std::snprintf(text, sizeof(text), "%.0f", value);
  } else {
    std::snprintf(text, sizeof(text), "%.3g", value);
  }
  return text;
}

// One decimal, a tenth of a view box unit, is used for computed coordinates.
std::string Fixed(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f", value);
  return text;
}

// Series colours, one per directory, repeating after eight.
const char* SeriesColour(size_t i) {
  // As many colours as kChartSeries allows series, so within one launch chart no two series share
  // a colour.
  static const char* const kColours[] = {"#1f5fa8", "#c2410c", "#15803d", "#7e22ce",
                                         "#b91c1c", "#0e7490", "#a16207", "#4b5563"};
  return kColours[i % (sizeof(kColours) / sizeof(kColours[0]))];
}

// The counts that the colour scale shows: 1, the hottest and three between them, evenly
// spaced on the log scale.
std::vector<Count> ScaleCounts(Count hottest) {
  // The set sorts the counts and drops repeats, which small scales produce: a hottest of 3 yields
  // 1, 1, 1, 2, 3 and so the three entries 1, 2, 3.
  std::set<Count> counts;
  const double top = std::log1p(static_cast<double>(hottest));
  for (int step = 0; step <= 4; ++step) {
    double value = std::expm1(top * step / 4.0);
    // The last step takes hottest itself, since the way through a double would lose digits of a
    // large count. Step 0 would give 0, which has its own swatch, so it is raised to 1.
    Count count = step == 4 ? hottest : static_cast<Count>(std::max(1.0, std::round(value)));
    counts.insert(std::min(count, hottest));
  }
  return std::vector<Count>(counts.begin(), counts.end());
}

// The first counter index of bin b when [0, span) is split into bins: the bins are
// filled as index * bins / span (report_model_build.cpp), so bin b starts at the ceiling of
// b * span / bins.
uint64_t FirstInBin(uint64_t b, uint64_t span, uint64_t bins) {
  // With span 500 and 200 bins, bin 3 starts at 1500 / 200 rounded up, 8: counter 8 falls into bin
  // 3, counter 7 still into bin 2. For b = bins the result is span, which gives the last bin its
  // end. The 128-bit Count keeps the product from overflowing.
  return static_cast<uint64_t>((static_cast<Count>(b) * span + bins - 1) / bins);
}

// A hottest of 0 leaves only the swatch for zero.
void WriteLegend(Count hottest, std::ostream& out) {
  out << "<div class=\"legend\"><span class=\"legend-title\">Colour scale, count per bin (log "
         "scale):</span> <span class=\"swatch\" style=\"background:"
      << kZeroColour << "\"></span>0";
  if (hottest > 0) {
    for (Count count : ScaleCounts(hottest)) {
      out << " <span class=\"swatch\" style=\"background:" << HeatColour(count, hottest)
          << "\"></span>" << ToDecimal(count);
    }
  }
  out << "</div>\n";
}

// Shown text of more than width characters cut at a character boundary, with an ellipsis.
std::string Cut(const std::string& shown, size_t width) {
  // The width must be at least 2, or width - 2 below wraps around; the callers use 160 and 40.
  if (ShownWidth(shown) <= width) return shown;
  size_t cut = 0, taken = 0;
  while (cut < shown.size() && taken < width - 2) {
    // Steps over one whole UTF-8 character: its first byte, then the continuation bytes, which
    // have the form 10xxxxxx. A two-byte character is thus kept or dropped whole.
    ++cut;
    while (cut < shown.size() && (static_cast<unsigned char>(shown[cut]) & 0xc0) == 0x80) ++cut;
    ++taken;
  }
  return shown.substr(0, cut) + "\xe2\x80\xa6";
}

}  // namespace

// Escaping comes last, so that whatever ShownText puts into the text is escaped as well.
std::string HtmlText(const std::string& text) { return Escape(ShownText(text)); }

// Cut before escaping: the width then counts shown characters, and no entity such as &amp; can be
// split.
std::string ShortHtmlText(const std::string& text) { return Escape(Cut(ShownText(text), 160)); }

// One view box unit per bin; preserveAspectRatio="none" lets the strip stretch to whatever size
// the page gives it.
void WriteHeatStrip(const KernelSummary& kernel, std::ostream& out) {
  const size_t bins = kernel.strip.size();
  out << "<div class=\"figure\"><div class=\"y-title\">count: colour</div><div>\n";
  // Happens when all counters are zero. The code below needs a bin: it dereferences max_element's
  // result and divides by bins.
  if (bins == 0) {
    out << "<svg class=\"strip\" viewBox=\"0 0 1 10\" preserveAspectRatio=\"none\" "
           "role=\"img\"><rect x=\"0\" y=\"0\" width=\"1\" height=\"10\" fill=\""
        << kZeroColour << "\"><title>all counters are zero</title></rect></svg>\n"
        << "<div class=\"x-title\">counter index (all counters are zero)</div></div></div>\n";
    WriteLegend(0, out);
    return;
  }
  const Count hottest = *std::max_element(kernel.strip.begin(), kernel.strip.end());
  out << "<svg class=\"strip\" viewBox=\"0 0 " << bins
      << " 10\" preserveAspectRatio=\"none\" role=\"img\" aria-label=\"counters of "
      << Name(kernel.name) << "\">\n";
  for (size_t b = 0; b < bins; ++b) {
    const uint64_t first = FirstInBin(b, kernel.strip_span, bins);
    // A bin ends just before the next one starts. With span 500 and 200 bins, bin 2 covers
    // counters 5 to 7.
    const uint64_t last = FirstInBin(b + 1, kernel.strip_span, bins) - 1;
    // Slightly wider than one unit, so that neighbours overlap and no thin gap shows between them.
    out << "<rect x=\"" << b << "\" y=\"0\" width=\"1.02\" height=\"10\" fill=\""
        << HeatColour(kernel.strip[b], hottest) << "\"><title>counters " << first;
    if (last != first) out << "&#8211;" << last;
    out << ": " << ToDecimal(kernel.strip[b]) << "</title></rect>\n";
  }
  // Ticks at the first counter of the bins at 0, 1/4, 1/2 and 3/4 of the strip, and at
  // the last counter; each index once.
  std::vector<uint64_t> ticks;
  // The values never decrease, so equal ones are neighbours and unique() is enough. Two bins over
  // two counters give 0, 0, 1, 1 and the last counter 1, which leaves 0 and 1.
  for (uint64_t quarter = 0; quarter < 4; ++quarter)
    ticks.push_back(FirstInBin(bins * quarter / 4, kernel.strip_span, bins));
  ticks.push_back(kernel.strip_span - 1);
  ticks.erase(std::unique(ticks.begin(), ticks.end()), ticks.end());
  out << "</svg>\n<div class=\"axis\">";
  for (uint64_t tick : ticks) out << "<span>" << tick << "</span>";
  out << "</div>\n"
      << "<div class=\"x-title\">counter index</div></div></div>\n";
  WriteLegend(hottest, out);
}

namespace {

// Launches drawn one by one up to this many; columns of launch numbers beyond.
constexpr size_t kChartPoints = 200;
// An upper limit: a shorter range of launch numbers gets one column per number.
constexpr size_t kChartColumns = 200;
// A kernel with more processes than this is drawn as a single series for all of them.
constexpr size_t kChartSeries = 8;
// Must not exceed kChartPoints + 1, because the column mode picks this many launches without
// checking that there are so many.
constexpr size_t kChartHighest = 10;

// The plot area inside a 640 x 240 view box; the margins hold the axes and their labels.
struct LaunchPlot {
  // SVG's y axis points down, so kBottom is the larger number and a total of 0 lies on it.
  static constexpr double kLeft = 70, kRight = 620, kTop = 12, kBottom = 190;
  uint32_t first = 0;
  uint32_t last = 0;
  Count highest = 0;
  double X(uint32_t launch) const {
    // When all launches have the same number, the point goes to the middle, x = 345, instead of
    // dividing by zero.
    const double at = last > first ? (launch - first) / static_cast<double>(last - first) : 0.5;
    return kLeft + at * (kRight - kLeft);
  }
  double Y(Count total) const {
    // If all totals are zero, dividing by 1 puts every point on the base line.
    const double top = highest > 0 ? static_cast<double>(highest) : 1.0;
    return kBottom - static_cast<double>(total) / top * (kBottom - kTop);
  }
};

void WriteLaunchAxes(const LaunchPlot& plot, std::ostream& out) {
  constexpr double kLeft = LaunchPlot::kLeft, kRight = LaunchPlot::kRight;
  constexpr double kTop = LaunchPlot::kTop, kBottom = LaunchPlot::kBottom;
  out << "<line class=\"axis-line\" x1=\"" << kLeft << "\" y1=\"" << kBottom << "\" x2=\"" << kRight
      << "\" y2=\"" << kBottom << "\"/>\n"
      << "<line class=\"axis-line\" x1=\"" << kLeft << "\" y1=\"" << kTop << "\" x2=\"" << kLeft
      << "\" y2=\"" << kBottom << "\"/>\n";
  const double top = plot.highest > 0 ? static_cast<double>(plot.highest) : 1.0;
  // Three labels: 0, half the highest total, and the highest. The 4 added to y brings the text's
  // middle near its height on the axis.
  for (int step = 0; step <= 2; ++step) {
    const double value = top * step / 2.0;
    const double at = kBottom - (kBottom - kTop) * step / 2.0;
    out << "<text class=\"tick\" x=\"" << kLeft - 6 << "\" y=\"" << Fixed(at + 4)
        << "\" text-anchor=\"end\">" << (plot.highest > 0 ? AxisNumber(value) : "0") << "</text>\n";
  }
  // The set merges equal ticks, as with a single launch number. The middle is taken from the
  // difference, since adding first and last could overflow: 4 and 9 give 4, 6 and 9.
  std::set<uint32_t> ticks = {plot.first, plot.first + (plot.last - plot.first) / 2, plot.last};
  for (uint32_t launch : ticks) {
    out << "<text class=\"tick\" x=\"" << Fixed(plot.X(launch)) << "\" y=\"" << kBottom + 16
        << "\" text-anchor=\"middle\">" << launch << "</text>\n";
  }
  out << "<text class=\"axis-title\" x=\"" << (kLeft + kRight) / 2
      << "\" y=\"232\" "
         "text-anchor=\"middle\">launch number</text>\n"
      << "<text class=\"axis-title\" x=\"14\" y=\"" << (kTop + kBottom) / 2
      << "\" text-anchor=\"middle\" transform=\"rotate(-90 14 " << (kTop + kBottom) / 2
      << ")\">total</text>\n";
}

void WritePoint(const Report& report, const LaunchSummary& l, const LaunchPlot& plot,
                const char* colour, std::ostream& out) {
  out << "<circle cx=\"" << Fixed(plot.X(l.launch)) << "\" cy=\"" << Fixed(plot.Y(l.sum))
      << "\" r=\"3\" fill=\"" << colour << "\"><title>launch " << l.launch;
  // The process is named only when the report has several; otherwise it would tell nothing.
  if (report.processes.size() > 1) out << " in " << ShortHtmlText(report.ProcessName(l.process));
  out << ": " << ToDecimal(l.sum) << (l.AllZero() ? " (all zero)" : "") << "</title></circle>\n";
}

// The series a launch belongs to.
size_t SeriesOf(const KernelSummary& kernel, const LaunchSummary& l) {
  // Matches the single series that WriteLaunchChart sets up in this case, so the index stays
  // within what its callers allocated.
  if (kernel.processes.size() > kChartSeries) return 0;
  for (size_t s = 0; s < kernel.processes.size(); ++s) {
    if (kernel.processes[s].process == l.process) return s;
  }
  return 0;
}

// Each series' largest and smallest total per column of launch numbers, as two lines.
void WriteColumns(const KernelSummary& kernel, size_t series, const LaunchPlot& plot,
                  std::ostream& out) {
  // Widened before adding 1: launches 0 to 4294967295 make a span that 32 bits cannot hold.
  const uint64_t span = static_cast<uint64_t>(plot.last - plot.first) + 1;
  const size_t columns = static_cast<size_t>(std::min<uint64_t>(kChartColumns, span));
  struct Column {
    bool used = false;
    Count low = 0, high = 0;
    uint32_t at = 0;  // the column's first launch number
  };
  std::vector<std::vector<Column>> by_series(series, std::vector<Column>(columns));
  for (const auto& l : kernel.launches) {
    // With launches 0 to 999 there are 200 columns, and launch 7 falls into column 7 * 200 / 1000
    // = 1, drawn at launch number 1 * 1000 / 200 = 5.
    const size_t c = static_cast<size_t>((l.launch - plot.first) * columns / span);
    Column& column = by_series[SeriesOf(kernel, l)][c];
    if (!column.used) {
      // The first launch sets both ends; starting from the default 0 would pin the lowest total to
      // 0.
      column = Column{true, l.sum, l.sum, plot.first + static_cast<uint32_t>(c * span / columns)};
    }
    column.low = std::min(column.low, l.sum);
    column.high = std::max(column.high, l.sum);
  }
  for (size_t s = 0; s < series; ++s) {
    std::string high, low;
    for (const Column& column : by_series[s]) {
      // Columns without a launch add no point, so the line runs straight across the gap and does
      // not drop to zero.
      if (!column.used) continue;
      const std::string x = Fixed(plot.X(column.at));
      high += (high.empty() ? "" : " ") + x + "," + Fixed(plot.Y(column.high));
      low += (low.empty() ? "" : " ") + x + "," + Fixed(plot.Y(column.low));
    }
    out << "<polyline class=\"series\" fill=\"none\" stroke=\"" << SeriesColour(s) << "\" points=\""
        << high << "\"/>\n<polyline class=\"series\" fill=\"none\" stroke=\"" << SeriesColour(s)
        << "\" stroke-dasharray=\"4 3\" points=\"" << low << "\"/>\n";
  }
}

}  // namespace

void WriteLaunchChart(const Report& report, const KernelSummary& kernel, std::ostream& out) {
  LaunchPlot plot;
  // Needs a kernel with at least one launch. Starting from a real launch number keeps the minimum
  // from sticking at 0.
  plot.first = plot.last = kernel.launches.front().launch;
  for (const auto& l : kernel.launches) {
    plot.first = std::min(plot.first, l.launch);
    plot.last = std::max(plot.last, l.launch);
    plot.highest = std::max(plot.highest, l.sum);
  }
  const size_t series = kernel.processes.size() > kChartSeries ? 1 : kernel.processes.size();
  // Decides the mode by the number of launches over all processes, not per series.
  const bool columns = kernel.launches.size() > kChartPoints;
  out << "<svg class=\"chart launches\" viewBox=\"0 0 640 240\" role=\"img\" "
         "aria-label=\"total per launch of "
      << Name(kernel.name) << "\">\n";
  WriteLaunchAxes(plot, out);
  if (!columns) {
    // Each series' line is written before its points, since SVG paints later elements on top. The
    // line joins launches in the order of kernel.launches, so it runs left to right only if those
    // are sorted by launch number within a process.
    for (size_t s = 0; s < series; ++s) {
      std::string points;
      for (const auto& l : kernel.launches) {
        if (SeriesOf(kernel, l) != s) continue;
        points +=
            (points.empty() ? "" : " ") + Fixed(plot.X(l.launch)) + "," + Fixed(plot.Y(l.sum));
      }
      out << "<polyline class=\"series\" fill=\"none\" stroke=\"" << SeriesColour(s)
          << "\" points=\"" << points << "\"/>\n";
      for (const auto& l : kernel.launches) {
        if (SeriesOf(kernel, l) == s) WritePoint(report, l, plot, SeriesColour(s), out);
      }
    }
  } else {
    WriteColumns(kernel, series, plot, out);
    std::vector<const LaunchSummary*> highest;
    for (const auto& l : kernel.launches) highest.push_back(&l);
    // The range is valid because this branch has more than kChartPoints launches. Ties go by
    // process and then launch number, so the same data gives the same page.
    std::partial_sort(highest.begin(), highest.begin() + kChartHighest, highest.end(),
                      [](const LaunchSummary* a, const LaunchSummary* b) {
                        if (a->sum != b->sum) return a->sum > b->sum;
                        return a->process != b->process ? a->process < b->process
                                                        : a->launch < b->launch;
                      });
    for (size_t i = 0; i < kChartHighest; ++i) {
      WritePoint(report, *highest[i], plot, SeriesColour(SeriesOf(kernel, *highest[i])), out);
    }
  }
  out << "</svg>\n";
  if (columns) {
    out << "<p class=\"note\">" << kernel.launches.size()
        << " launches in columns of launch numbers: the solid line of a series is each "
           "column's largest total, the dashed line its smallest; the points are the "
        << kChartHighest << " highest launches.</p>\n";
  }
  // Depends on the report's processes, not the kernel's: a kernel that ran in just one of several
  // still gets a legend naming it.
  if (report.processes.size() > 1) {
    out << "<div class=\"series-legend\">";
    if (kernel.processes.size() > kChartSeries) {
      out << "<span class=\"swatch\" style=\"background:" << SeriesColour(0) << "\"></span>all "
          << kernel.processes.size() << " processes";
    } else {
      for (size_t s = 0; s < kernel.processes.size(); ++s) {
        out << "<span class=\"swatch\" style=\"background:" << SeriesColour(s) << "\"></span>"
            << ShortHtmlText(report.ProcessName(kernel.processes[s].process)) << " ";
      }
    }
    out << "</div>\n";
  }
}

// Draws the first max_kernels kernels in the order the report holds them; it does not sort.
void WriteTotalsChart(const Report& report, size_t max_kernels, std::ostream& out) {
  constexpr double kLabel = 260, kWidth = 420, kRow = 22, kHead = 8;
  const size_t bars = std::min(report.kernels.size(), max_kernels);
  Count highest = 0;
  // Taken over all kernels, so the scale does not depend on how many bars are drawn.
  for (const auto& k : report.kernels) highest = std::max(highest, k.total);
  const double top = highest > 0 ? static_cast<double>(highest) : 1.0;
  // The 34 holds the axis, its labels and the title, which sits 32 below the last row. Ten bars
  // give 8 + 220 + 34 = 262.
  const double height = kHead + kRow * static_cast<double>(bars) + 34;
  out << "<svg class=\"chart totals\" viewBox=\"0 0 860 " << Fixed(height)
      << "\" role=\"img\" aria-label=\"total count per kernel\">\n";
  for (size_t i = 0; i < bars; ++i) {
    const KernelSummary& k = report.kernels[i];
    // Cut while still unescaped and escaped when written; the tooltip keeps the full name.
    const std::string name = Cut(ShownText(DisplayName(k.name)), 40);
    const double row = kHead + kRow * static_cast<double>(i);
    // The largest total fills kWidth. The rectangle is drawn at least 1 wide for any total above
    // zero, so a tiny kernel stays visible beside a huge one.
    const double bar = static_cast<double>(k.total) / top * kWidth;
    out << "<g><title>" << Name(k.name) << ": " << ToDecimal(k.total) << "</title>"
        << "<text class=\"tick\" x=\"" << kLabel - 8 << "\" y=\"" << Fixed(row + 15)
        << "\" text-anchor=\"end\">" << Escape(name) << "</text>"
        << "<rect class=\"bar\" x=\"" << kLabel << "\" y=\"" << Fixed(row + 3) << "\" width=\""
        << Fixed(std::max(bar, k.total > 0 ? 1.0 : 0.0)) << "\" height=\"16\"/>"
        << "<text class=\"tick\" x=\"" << Fixed(kLabel + bar + 6) << "\" y=\"" << Fixed(row + 15)
        << "\">" << ToDecimal(k.total) << "</text></g>\n";
  }
  // Just below the last row; the labels and the title are placed relative to it.
  const double axis = kHead + kRow * static_cast<double>(bars) + 4;
  out << "<line class=\"axis-line\" x1=\"" << kLabel << "\" y1=\"" << Fixed(axis) << "\" x2=\""
      << kLabel + kWidth << "\" y2=\"" << Fixed(axis) << "\"/>\n"
      << "<text class=\"tick\" x=\"" << kLabel << "\" y=\"" << Fixed(axis + 14)
      << "\" text-anchor=\"middle\">0</text>\n"
      << "<text class=\"tick\" x=\"" << kLabel + kWidth << "\" y=\"" << Fixed(axis + 14)
      << "\" text-anchor=\"middle\">" << AxisNumber(highest > 0 ? top : 0) << "</text>\n"
      << "<text class=\"axis-title\" x=\"" << kLabel + kWidth / 2 << "\" y=\"" << Fixed(axis + 28)
      << "\" text-anchor=\"middle\">total count</text>\n</svg>\n";
}

}  // namespace cli
}  // namespace tuskel
