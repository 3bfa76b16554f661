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

std::string Name(const std::string& name) { return HtmlText(DisplayName(name)); }

const char kZeroColour[] = "#eef0f4";

// Zero is pale grey; other counts go from pale yellow to deep red on a log scale, so
// that a few very hot counters do not hide the warm ones.
std::string HeatColour(Count value, Count hottest) {
  if (value == 0 || hottest == 0) return kZeroColour;
  double t = std::log1p(static_cast<double>(value)) / std::log1p(static_cast<double>(hottest));
  t = std::clamp(t, 0.0, 1.0);
  auto mix = [t](int from, int to) {
    return static_cast<int>(std::lround(from + (to - from) * t));
  };
  char colour[8];
  std::snprintf(colour, sizeof(colour), "#%02x%02x%02x", mix(255, 165), mix(236, 0), mix(160, 38));
  return colour;
}

// A number for an axis: exact while short, else three significant digits.
std::string AxisNumber(double value) {
  char text[32];
  if (value < 1e6) {
    std::snprintf(text, sizeof(text), "%.0f", value);
  } else {
    std::snprintf(text, sizeof(text), "%.3g", value);
  }
  return text;
}

std::string Fixed(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f", value);
  return text;
}

// Series colours, one per directory, repeating after eight.
const char* SeriesColour(size_t i) {
  static const char* const kColours[] = {"#1f5fa8", "#c2410c", "#15803d", "#7e22ce",
                                         "#b91c1c", "#0e7490", "#a16207", "#4b5563"};
  return kColours[i % (sizeof(kColours) / sizeof(kColours[0]))];
}

// The counts that the colour scale shows: 1, the hottest and three between them, evenly
// spaced on the log scale.
std::vector<Count> ScaleCounts(Count hottest) {
  std::set<Count> counts;
  const double top = std::log1p(static_cast<double>(hottest));
  for (int step = 0; step <= 4; ++step) {
    double value = std::expm1(top * step / 4.0);
    Count count = step == 4 ? hottest : static_cast<Count>(std::max(1.0, std::round(value)));
    counts.insert(std::min(count, hottest));
  }
  return std::vector<Count>(counts.begin(), counts.end());
}

// The first counter index of bin b when [0, span) is split into bins: the bins are
// filled as index * bins / span (report_model_build.cpp), so bin b starts at the ceiling of
// b * span / bins.
uint64_t FirstInBin(uint64_t b, uint64_t span, uint64_t bins) {
  return static_cast<uint64_t>((static_cast<Count>(b) * span + bins - 1) / bins);
}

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

}  // namespace

std::string HtmlText(const std::string& text) { return Escape(ShownText(text)); }

void WriteHeatStrip(const KernelSummary& kernel, std::ostream& out) {
  const size_t bins = kernel.strip.size();
  out << "<div class=\"figure\"><div class=\"y-title\">count: colour</div><div>\n";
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
    const uint64_t last = FirstInBin(b + 1, kernel.strip_span, bins) - 1;
    out << "<rect x=\"" << b << "\" y=\"0\" width=\"1.02\" height=\"10\" fill=\""
        << HeatColour(kernel.strip[b], hottest) << "\"><title>counters " << first;
    if (last != first) out << "&#8211;" << last;
    out << ": " << ToDecimal(kernel.strip[b]) << "</title></rect>\n";
  }
  // Ticks at the first counter of the bins at 0, 1/4, 1/2 and 3/4 of the strip, and at
  // the last counter; each index once.
  std::vector<uint64_t> ticks;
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

void WriteLaunchChart(const Report& report, const KernelSummary& kernel, std::ostream& out) {
  // Plot area inside a 640 x 240 view box; the margins hold the axes and their labels.
  constexpr double kLeft = 70, kRight = 620, kTop = 12, kBottom = 190;
  uint32_t first = kernel.launches.front().launch, last = first;
  Count highest = 0;
  for (const auto& l : kernel.launches) {
    first = std::min(first, l.launch);
    last = std::max(last, l.launch);
    highest = std::max(highest, l.sum);
  }
  const double span = last > first ? static_cast<double>(last - first) : 1.0;
  const double top = highest > 0 ? static_cast<double>(highest) : 1.0;
  auto x = [&](uint32_t launch) {
    double at = last > first ? (launch - first) / span : 0.5;
    return kLeft + at * (kRight - kLeft);
  };
  auto y = [&](Count total) {
    return kBottom - static_cast<double>(total) / top * (kBottom - kTop);
  };

  out << "<svg class=\"chart launches\" viewBox=\"0 0 640 240\" role=\"img\" "
         "aria-label=\"total per launch of "
      << Name(kernel.name) << "\">\n"
      << "<line class=\"axis-line\" x1=\"" << kLeft << "\" y1=\"" << kBottom << "\" x2=\"" << kRight
      << "\" y2=\"" << kBottom << "\"/>\n"
      << "<line class=\"axis-line\" x1=\"" << kLeft << "\" y1=\"" << kTop << "\" x2=\"" << kLeft
      << "\" y2=\"" << kBottom << "\"/>\n";
  for (int step = 0; step <= 2; ++step) {
    const double value = top * step / 2.0;
    const double at = kBottom - (kBottom - kTop) * step / 2.0;
    out << "<text class=\"tick\" x=\"" << kLeft - 6 << "\" y=\"" << Fixed(at + 4)
        << "\" text-anchor=\"end\">" << (highest > 0 ? AxisNumber(value) : "0") << "</text>\n";
  }
  std::set<uint32_t> ticks = {first, first + (last - first) / 2, last};
  for (uint32_t launch : ticks) {
    out << "<text class=\"tick\" x=\"" << Fixed(x(launch)) << "\" y=\"" << kBottom + 16
        << "\" text-anchor=\"middle\">" << launch << "</text>\n";
  }
  out << "<text class=\"axis-title\" x=\"" << (kLeft + kRight) / 2
      << "\" y=\"232\" "
         "text-anchor=\"middle\">launch number</text>\n"
      << "<text class=\"axis-title\" x=\"14\" y=\"" << (kTop + kBottom) / 2
      << "\" text-anchor=\"middle\" transform=\"rotate(-90 14 " << (kTop + kBottom) / 2
      << ")\">total</text>\n";

  for (size_t series = 0; series < kernel.directories.size(); ++series) {
    const size_t dir = kernel.directories[series].directory;
    const char* colour = SeriesColour(series);
    std::string points;
    for (const auto& l : kernel.launches) {
      if (l.directory != dir) continue;
      points += (points.empty() ? "" : " ") + Fixed(x(l.launch)) + "," + Fixed(y(l.sum));
    }
    out << "<polyline class=\"series\" fill=\"none\" stroke=\"" << colour << "\" points=\""
        << points << "\"/>\n";
    for (const auto& l : kernel.launches) {
      if (l.directory != dir) continue;
      out << "<circle cx=\"" << Fixed(x(l.launch)) << "\" cy=\"" << Fixed(y(l.sum))
          << "\" r=\"3\" fill=\"" << colour << "\"><title>launch " << l.launch;
      if (report.directories.size() > 1) out << " in " << HtmlText(report.directories[dir]);
      out << ": " << ToDecimal(l.sum) << (l.AllZero() ? " (all zero)" : "")
          << "</title></circle>\n";
    }
  }
  out << "</svg>\n";
  if (report.directories.size() > 1) {
    out << "<div class=\"series-legend\">";
    for (size_t series = 0; series < kernel.directories.size(); ++series) {
      out << "<span class=\"swatch\" style=\"background:" << SeriesColour(series) << "\"></span>"
          << HtmlText(report.directories[kernel.directories[series].directory]) << " ";
    }
    out << "</div>\n";
  }
}

void WriteTotalsChart(const Report& report, std::ostream& out) {
  constexpr double kLabel = 260, kWidth = 420, kRow = 22, kHead = 8;
  Count highest = 0;
  for (const auto& k : report.kernels) highest = std::max(highest, k.total);
  const double top = highest > 0 ? static_cast<double>(highest) : 1.0;
  const double height = kHead + kRow * static_cast<double>(report.kernels.size()) + 34;
  out << "<svg class=\"chart totals\" viewBox=\"0 0 860 " << Fixed(height)
      << "\" role=\"img\" aria-label=\"total count per kernel\">\n";
  for (size_t i = 0; i < report.kernels.size(); ++i) {
    const KernelSummary& k = report.kernels[i];
    std::string name = ShownText(DisplayName(k.name));
    if (ShownWidth(name) > 40) {
      // Cut at a character boundary.
      size_t cut = 0, width = 0;
      while (cut < name.size() && width < 38) {
        ++cut;
        while (cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xc0) == 0x80) ++cut;
        ++width;
      }
      name = name.substr(0, cut) + "\xe2\x80\xa6";
    }
    const double row = kHead + kRow * static_cast<double>(i);
    const double bar = static_cast<double>(k.total) / top * kWidth;
    out << "<g><title>" << Name(k.name) << ": " << ToDecimal(k.total) << "</title>"
        << "<text class=\"tick\" x=\"" << kLabel - 8 << "\" y=\"" << Fixed(row + 15)
        << "\" text-anchor=\"end\">" << Escape(name) << "</text>"
        << "<rect class=\"bar\" x=\"" << kLabel << "\" y=\"" << Fixed(row + 3) << "\" width=\""
        << Fixed(std::max(bar, k.total > 0 ? 1.0 : 0.0)) << "\" height=\"16\"/>"
        << "<text class=\"tick\" x=\"" << Fixed(kLabel + bar + 6) << "\" y=\"" << Fixed(row + 15)
        << "\">" << ToDecimal(k.total) << "</text></g>\n";
  }
  const double axis = kHead + kRow * static_cast<double>(report.kernels.size()) + 4;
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
