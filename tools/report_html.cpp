// The report as one self-contained HTML page: no script, no outside resource; the
// pictures are inline SVG (report_charts.cpp).
#include "tools/report_charts.h"
#include "tools/report_model.h"

namespace tuskel {
namespace cli {
namespace {

std::string Name(const std::string& name) { return HtmlText(DisplayName(name)); }

const char kStyle[] =
    "body{font-family:sans-serif;margin:2em;color:#222}\n"
    "table{border-collapse:collapse;margin:.5em 0 1.5em}\n"
    "th,td{padding:.2em .8em;border-bottom:1px solid #ddd}\n"
    "th{text-align:left;background:#f4f5f7}td.n{text-align:right;"
    "font-variant-numeric:tabular-nums}\n"
    "tr.all-zero td{color:#8a5a00;background:#fff8e6}\n"
    ".figure{display:flex;align-items:center;gap:.5em}.figure>div:last-child{flex:1}\n"
    ".y-title{writing-mode:vertical-rl;transform:rotate(180deg);font-size:.8em;color:#666}\n"
    "svg.strip{width:100%;height:3em;display:block;border:1px solid #ccc}\n"
    ".axis{display:flex;justify-content:space-between;font-size:.8em;color:#666}\n"
    ".x-title{text-align:center;font-size:.8em;color:#666}\n"
    ".legend,.series-legend{font-size:.8em;color:#444;margin:.4em 0 1em}\n"
    ".swatch{display:inline-block;width:1.4em;height:.9em;margin:0 .3em 0 .8em;"
    "border:1px solid #bbb;vertical-align:middle}\n"
    "svg.chart{display:block;max-width:860px;width:100%;margin:.5em 0}\n"
    "svg.chart .tick{font-size:11px;fill:#444}svg.chart .axis-title{font-size:12px;fill:#222}\n"
    "svg.chart .axis-line{stroke:#888;stroke-width:1}svg.chart .bar{fill:#c2410c}\n"
    "svg.chart .series{stroke-width:1.5}\n"
    ".note{color:#666}section{margin-bottom:2.5em}\n";

void WriteSummary(const Report& report, std::ostream& out) {
  out << "<p>";
  if (report.directories.size() == 1) {
    out << "Data directory <code>" << HtmlText(report.directories[0]) << "</code>: ";
  } else {
    out << report.directories.size() << " data directories: ";
  }
  out << report.ResultFiles() << " result files of " << report.kernels.size() << " kernels, "
      << report.other_files.size() << " other files, " << report.problems.size()
      << " problems; counters read as " << report.word_size << "-byte little-endian words.";
  if (!report.kernel_filter.empty()) {
    out << " Only kernels matching <code>" << HtmlText(report.kernel_filter) << "</code> ("
        << report.filtered_out << " result files of other kernels left out).";
  }
  out << "</p>\n";
  if (report.directories.size() > 1) {
    out << "<ul>\n";
    for (const auto& dir : report.directories)
      out << "<li><code>" << HtmlText(dir) << "</code></li>\n";
    out << "</ul>\n";
  }
}

void WriteKernelTable(const Report& report, std::ostream& out) {
  out << "<h2>Kernels</h2>\n<table>\n<tr><th>Kernel</th><th>Launches</th><th>Non-zero "
         "counters</th><th>Total</th><th>All-zero launches</th></tr>\n";
  for (const auto& k : report.kernels) {
    out << "<tr" << (k.all_zero > 0 ? " class=\"all-zero\"" : "") << "><td>" << Name(k.name)
        << "</td><td class=\"n\">" << k.launches.size() << "</td><td class=\"n\">" << k.nonzero
        << "</td><td class=\"n\">" << ToDecimal(k.total) << "</td><td class=\"n\">" << k.all_zero
        << "</td></tr>\n";
  }
  out << "</table>\n<p class=\"note\">An all-zero launch has no counter above zero: the kernel "
         "was most likely not instrumented.</p>\n";
  out << "<h2>Totals of the kernels</h2>\n";
  WriteTotalsChart(report, out);
}

void WriteKernelSection(const Report& report, const KernelSummary& k, std::ostream& out) {
  const bool several = report.directories.size() > 1;
  out << "<section class=\"kernel\">\n<h2>" << Name(k.name) << "</h2>\n<p>" << k.launches.size()
      << (k.launches.size() == 1 ? " launch" : " launches") << ", total " << ToDecimal(k.total);
  if (k.all_zero > 0) out << ", " << k.all_zero << " of them all zero";
  if (k.strip_span > 0) {
    out << "; the strip shows counters 0 to " << k.strip_span - 1 << " in " << k.strip.size()
        << " bins";
  }
  out << ".</p>\n";
  WriteHeatStrip(k, out);
  out << "<h3>Total per launch</h3>\n";
  WriteLaunchChart(report, k, out);
  if (several) {
    out << "<table>\n<tr><th>Directory</th><th>Launches</th><th>Total</th>"
           "<th>All-zero launches</th></tr>\n";
    for (const auto& d : k.directories) {
      out << "<tr><td>" << HtmlText(report.directories[d.directory]) << "</td><td class=\"n\">"
          << d.launches << "</td><td class=\"n\">" << ToDecimal(d.total) << "</td><td class=\"n\">"
          << d.all_zero << "</td></tr>\n";
    }
    out << "</table>\n";
  }
  out << "<table>\n<tr><th>Launch</th><th>File</th><th>Bytes</th><th>Non-zero</th>"
         "<th>Sum</th><th>Max</th><th>All zero</th>"
      << (several ? "<th>Directory</th>" : "") << "</tr>\n";
  for (const auto& l : k.launches) {
    out << "<tr" << (l.AllZero() ? " class=\"all-zero\"" : "") << "><td class=\"n\">" << l.launch
        << "</td><td>" << HtmlText(l.file) << "</td><td class=\"n\">" << l.bytes
        << "</td><td class=\"n\">" << l.nonzero << "</td><td class=\"n\">" << ToDecimal(l.sum)
        << "</td><td class=\"n\">" << l.max << "</td><td>" << (l.AllZero() ? "yes" : "") << "</td>";
    if (several) out << "<td>" << HtmlText(report.directories[l.directory]) << "</td>";
    out << "</tr>\n";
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

}  // namespace

void WriteHtml(const Report& report, std::ostream& out) {
  out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<title>tuskel report: "
      << HtmlText(report.directories.size() == 1
                      ? report.directories[0]
                      : std::to_string(report.directories.size()) + " data directories")
      << "</title>\n<style>\n"
      << kStyle << "</style>\n</head>\n<body>\n<h1>tuskel report</h1>\n";
  WriteSummary(report, out);
  WriteKernelTable(report, out);
  for (const auto& k : report.kernels) WriteKernelSection(report, k, out);

  if (!report.problems.empty()) {
    out << "<h2>Problems</h2>\n<ul>\n";
    for (const auto& p : report.problems) {
      out << "<li><code>" << HtmlText(report.Location(p.directory, p.file))
          << "</code>: " << HtmlText(p.reason) << "</li>\n";
    }
    out << "</ul>\n";
  }
  out << "</body>\n</html>\n";
}

}  // namespace cli
}  // namespace tuskel
