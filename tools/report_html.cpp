// The report as one self-contained HTML page: no script, no outside resource; each
// kernel's counters are drawn as an inline SVG heat strip.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tools/report.h"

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

std::string Name(const std::string& name) { return Escape(DisplayName(name)); }

// Zero is pale grey; other counts go from pale yellow to deep red on a log scale, so
// that a few very hot counters do not hide the warm ones.
std::string HeatColour(Count value, Count hottest) {
  if (value == 0 || hottest == 0) return "#eef0f4";
  double t = std::log1p(static_cast<double>(value)) / std::log1p(static_cast<double>(hottest));
  t = std::clamp(t, 0.0, 1.0);
  auto mix = [t](int from, int to) {
    return static_cast<int>(std::lround(from + (to - from) * t));
  };
  char colour[8];
  std::snprintf(colour, sizeof(colour), "#%02x%02x%02x", mix(255, 165), mix(236, 0), mix(160, 38));
  return colour;
}

void WriteStrip(const KernelSummary& kernel, std::ostream& out) {
  const size_t bins = kernel.strip.size();
  if (bins == 0) {
    out << "<svg class=\"strip\" viewBox=\"0 0 1 10\" preserveAspectRatio=\"none\" "
           "role=\"img\"><rect x=\"0\" y=\"0\" width=\"1\" height=\"10\" fill=\""
        << HeatColour(0, 0) << "\"><title>all counters are zero</title></rect></svg>\n";
    return;
  }
  Count hottest = *std::max_element(kernel.strip.begin(), kernel.strip.end());
  out << "<svg class=\"strip\" viewBox=\"0 0 " << bins
      << " 10\" preserveAspectRatio=\"none\" role=\"img\" aria-label=\"counters of "
      << Name(kernel.name) << "\">\n";
  for (size_t b = 0; b < bins; ++b) {
    uint64_t first = b * kernel.strip_span / bins;
    uint64_t last = (b + 1) * kernel.strip_span / bins - 1;
    out << "<rect x=\"" << b << "\" y=\"0\" width=\"1.02\" height=\"10\" fill=\""
        << HeatColour(kernel.strip[b], hottest) << "\"><title>counters " << first;
    if (last != first) out << "&#8211;" << last;
    out << ": " << ToDecimal(kernel.strip[b]) << "</title></rect>\n";
  }
  out << "</svg>\n<div class=\"axis\"><span>0</span><span>" << kernel.strip_span - 1
      << "</span></div>\n";
}

}  // namespace

void WriteHtml(const Report& report, std::ostream& out) {
  out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<title>tuskel report: "
      << Escape(report.directory)
      << "</title>\n<style>\n"
         "body{font-family:sans-serif;margin:2em;color:#222}\n"
         "table{border-collapse:collapse;margin:.5em 0 1.5em}\n"
         "th,td{padding:.2em .8em;border-bottom:1px solid #ddd}\n"
         "th{text-align:left;background:#f4f5f7}td.n{text-align:right;"
         "font-variant-numeric:tabular-nums}\n"
         "svg.strip{width:100%;height:3em;display:block;border:1px solid #ccc}\n"
         ".axis{display:flex;justify-content:space-between;font-size:.8em;color:#666}\n"
         ".note{color:#666}section{margin-bottom:2.5em}\n"
         "</style>\n</head>\n<body>\n<h1>tuskel report</h1>\n<p>Data directory <code>"
      << Escape(report.directory) << "</code>: " << report.ResultFiles() << " result files of "
      << report.kernels.size() << " kernels, " << report.other_files.size() << " other files, "
      << report.problems.size() << " problems; counters read as " << report.word_size
      << "-byte little-endian words.</p>\n";

  out << "<h2>Kernels</h2>\n<table>\n<tr><th>Kernel</th><th>Launches</th><th>Non-zero "
         "counters</th><th>Total</th></tr>\n";
  for (const auto& k : report.kernels) {
    out << "<tr><td>" << Name(k.name) << "</td><td class=\"n\">" << k.launches.size()
        << "</td><td class=\"n\">" << k.nonzero << "</td><td class=\"n\">" << ToDecimal(k.total)
        << "</td></tr>\n";
  }
  out << "</table>\n";

  for (const auto& k : report.kernels) {
    out << "<section class=\"kernel\">\n<h2>" << Name(k.name) << "</h2>\n<p>" << k.launches.size()
        << (k.launches.size() == 1 ? " launch" : " launches") << ", total " << ToDecimal(k.total);
    if (k.strip_span > 0) {
      out << "; the strip shows counters 0 to " << k.strip_span - 1 << " in " << k.strip.size()
          << " bins";
    }
    out << ".</p>\n";
    WriteStrip(k, out);
    out << "<table>\n<tr><th>Launch</th><th>File</th><th>Bytes</th><th>Non-zero</th>"
           "<th>Sum</th><th>Max</th></tr>\n";
    for (const auto& l : k.launches) {
      out << "<tr><td class=\"n\">" << l.launch << "</td><td>" << Escape(l.file)
          << "</td><td class=\"n\">" << l.bytes << "</td><td class=\"n\">" << l.nonzero
          << "</td><td class=\"n\">" << ToDecimal(l.sum) << "</td><td class=\"n\">" << l.max
          << "</td></tr>\n";
    }
    out << "</table>\n";
    if (!k.top.empty()) {
      out << "<table>\n<tr><th>Rank</th><th>Counter index</th><th>Count</th></tr>\n";
      for (size_t i = 0; i < k.top.size(); ++i) {
        out << "<tr><td class=\"n\">" << i + 1 << "</td><td class=\"n\">" << k.top[i].index
            << "</td><td class=\"n\">" << ToDecimal(k.top[i].value) << "</td></tr>\n";
      }
      out << "</table>\n";
    }
    out << "</section>\n";
  }

  if (!report.problems.empty()) {
    out << "<h2>Problems</h2>\n<ul>\n";
    for (const auto& p : report.problems) {
      out << "<li><code>" << Escape(p.file) << "</code>: " << Escape(p.reason) << "</li>\n";
    }
    out << "</ul>\n";
  }
  out << "</body>\n</html>\n";
}

}  // namespace cli
}  // namespace tuskel
