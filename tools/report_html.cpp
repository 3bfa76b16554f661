// The report as one self-contained HTML page: no script, no outside resource; the
// pictures are inline SVG (report_charts.cpp). The page stays below kPageLimit however
// large the run: kernel sections are added while they fit, every list is cut at its
// limit, and the page says what it left out and how to get it.
#include "tools/report_html.h"

#include <sstream>

#include "tools/report_charts.h"
#include "tools/report_model.h"
#include "tools/report_writers.h"

namespace tuskel {
namespace cli {
namespace {

std::string Name(const std::string& name) { return HtmlText(DisplayName(name)); }

// The functions below set the classes n, all-zero, note, omitted and left-out; a class renamed on
// one side only loses its style without any error.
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
    ".note,.omitted{color:#666}.left-out{background:#f4f5f7;padding:.5em 1em}\n"
    "section{margin-bottom:2.5em}\n";

// The four cells under the headings that KernelTable adds for a spread, in the same order.
// k.spread must be set, as it is dereferenced unchecked. The ratio has three significant digits,
// so 12.3456 shows as 12.3, and is a dash when MaxToMedian gives no value.
std::string Spread(const Report& report, const KernelSummary& k) {
  const auto ratio = k.spread->MaxToMedian();
  char text[32] = "-";
  if (ratio) std::snprintf(text, sizeof(text), "%.3g", *ratio);
  return "<td class=\"n\">" + k.spread->MedianText() + "</td><td class=\"n\">" +
         ToDecimal(k.spread->max) + "</td><td class=\"n\">" + text + "</td><td>" +
         ShortHtmlText(report.ProcessName(k.spread->max_process)) + "</td>";
}

// Ends up in the page's head, whose size counts against the page limit. A single directory is
// named in the sentence; several are only counted there and listed below it.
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
  if (report.kernels_left_out > 0) {
    out << " Only the " << report.kernels.size() << " kernels of the largest totals ("
        << report.kernels_left_out << " more, with a total of " << ToDecimal(report.left_out_total)
        << ", left out by <code>--top</code>).";
  }
  out << "</p>\n";
  if (report.directories.size() > 1) {
    out << "<ul>\n";
    // The list stops at the limit and the remainder becomes one last item: three directories past
    // the limit give "and 3 more".
    for (size_t d = 0; d < report.directories.size() && d < kListedDirectories; ++d) {
      out << "<li><code>" << ShortHtmlText(report.directories[d]) << "</code></li>\n";
    }
    if (report.directories.size() > kListedDirectories) {
      out << "<li>and " << report.directories.size() - kListedDirectories << " more</li>\n";
    }
    out << "</ul>\n";
  }
}

std::string KernelTable(const Report& report, PageOmissions* omitted) {
  std::ostringstream out;
  // The first kernel decides on the spread columns for the whole table, and Spread is then called
  // for each row. So either all kernels of a report carry a spread or none does.
  const bool spread = !report.kernels.empty() && report.kernels.front().spread;
  const bool summed = report.SummedFiles() > 0;
  out << "<h2>Kernels</h2>\n<table>\n<tr><th>Kernel</th><th>Launches</th><th>Non-zero "
         "counters</th><th>Total</th><th>All-zero launches</th>"
      << (summed ? "<th>Summed files</th>" : "")
      << (spread ? "<th>Median over processes</th><th>Max</th><th>Max/median</th><th>Max in</th>"
                 : "")
      << "</tr>\n";
  // Rows follow the report's order. The note under the table speaks of kernels of smaller totals,
  // which holds only while the kernels arrive sorted by falling total.
  for (size_t i = 0; i < report.kernels.size() && i < kTableKernels; ++i) {
    const KernelSummary& k = report.kernels[i];
    out << "<tr" << (k.all_zero > 0 ? " class=\"all-zero\"" : "") << "><td>" << Name(k.name)
        << "</td><td class=\"n\">" << k.launch_count.Text() << "</td><td class=\"n\">" << k.nonzero
        << "</td><td class=\"n\">" << ToDecimal(k.total) << "</td><td class=\"n\">" << k.all_zero
        << "</td>" << (summed ? "<td class=\"n\">" + std::to_string(k.summed.size()) + "</td>" : "")
        << (spread ? Spread(report, k) : "") << "</tr>\n";
  }
  out << "</table>\n";
  if (report.kernels.size() > kTableKernels) {
    omitted->table_kernels = report.kernels.size() - kTableKernels;
    out << "<p class=\"omitted\">" << omitted->table_kernels
        << " kernels of smaller totals are not in this table.</p>\n";
  }
  out << "<p class=\"note\">An all-zero launch has no counter above zero: the kernel "
         "was most likely not instrumented.";
  if (summed) {
    out << " A summed file holds a kernel's counters summed over its launches in one process; "
           "its launches are counted by the process's manifest (\"unknown\" without one).";
  }
  out << "</p>\n";
  out << "<h2>Totals of the kernels</h2>\n";
  // The chart goes into the same string as the table, so WriteHtml measures both together.
  WriteTotalsChart(report, kChartKernels, out);
  return out.str();
}

// Returns an empty string when there are no problems, so the page then has no such heading. The
// count in omitted is set only when the list is cut, and covers just the problems past the limit;
// WriteHtml may replace it.
std::string Problems(const Report& report, PageOmissions* omitted) {
  if (report.problems.empty()) return "";
  std::ostringstream out;
  out << "<h2>Problems</h2>\n<ul>\n";
  for (size_t i = 0; i < report.problems.size() && i < kListedProblems; ++i) {
    const auto& p = report.problems[i];
    out << "<li><code>" << ShortHtmlText(report.Location(p.directory, p.file))
        << "</code>: " << HtmlText(p.reason) << "</li>\n";
  }
  out << "</ul>\n";
  if (report.problems.size() > kListedProblems) {
    omitted->problems = report.problems.size() - kListedProblems;
    out << "<p class=\"omitted\">" << omitted->problems
        << " more problems are on the standard error of <code>--csv</code>.</p>\n";
  }
  return out.str();
}

// What the page left out and how to get it; only counts, so its size is bounded.
void WriteOmissions(const PageOmissions& omitted, std::ostream& out) {
  out << "<div class=\"left-out\">\n<h2>Left out of this page</h2>\n<p>This page stays "
         "small whatever the run's size; it leaves out:</p>\n<ul>\n";
  if (omitted.section_kernels > 0) {
    out << "<li>the sections of " << omitted.section_kernels
        << " kernels of smaller totals (those shown come first by total)</li>\n";
  }
  if (omitted.table_kernels > 0) {
    out << "<li>" << omitted.table_kernels << " kernels from the kernels' table</li>\n";
  }
  // listed_kernels is the number of kernels that these launches belong to, so the two counts must
  // be added up together, as WriteHtml does.
  if (omitted.unlisted_launches > 0) {
    out << "<li>" << omitted.unlisted_launches << " launches of " << omitted.listed_kernels
        << " kernels, which are not listed one by one: their distribution and their "
        << kHighestLaunches << " highest launches stand for them</li>\n";
  }
  if (omitted.summed_files > 0) {
    out << "<li>" << omitted.summed_files << " summed files of smaller sums</li>\n";
  }
  if (omitted.processes > 0) {
    out << "<li>" << omitted.processes << " rows of processes of smaller totals</li>\n";
  }
  if (omitted.counters > 0) {
    out << "<li>" << omitted.counters << " of the hottest counters</li>\n";
  }
  if (omitted.problems > 0) out << "<li>" << omitted.problems << " problems</li>\n";
  out << "</ul>\n<p>To get them: <code>tuskel report DIR --kernel REGEX</code> reports the "
         "kernels whose name matches REGEX alone (a page of their own with "
         "<code>--html</code>, every launch with <code>--json</code> or <code>--csv</code>); "
         "<code>tuskel report DIR --sqlite FILE</code> writes every launch and its non-zero "
         "counters to an SQLite database.</p>\n</div>\n";
}

}  // namespace

// Builds the parts in memory before writing any of them. The box of omissions stands above the
// table, but its counts are known only once the table, the sections and the problems have been
// made, and the size checks need the length of each part.
void WriteHtml(const Report& report, std::ostream& out) {
  PageOmissions omitted;
  std::ostringstream head;
  head << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
          "<title>tuskel report: "
       << HtmlText(report.directories.size() == 1
                       ? report.directories[0]
                       : std::to_string(report.directories.size()) + " data directories")
       << "</title>\n<style>\n"
       << kStyle << "</style>\n</head>\n<body>\n<h1>tuskel report</h1>\n";
  WriteSummary(report, head);
  // KernelTable records its cut rows directly in the page's omitted, unlike the sections below,
  // which may still be thrown away.
  const std::string table = KernelTable(report, &omitted);

  // The sections while they fit, hottest first; the rest are counted.
  std::string sections;
  // The bytes that are on the page in any case. The box of omissions is not in this sum, as its
  // content is still open; kPageReserve keeps room for it.
  const size_t used = static_cast<size_t>(head.tellp()) + table.size();
  for (size_t i = 0; i < report.kernels.size(); ++i) {
    if (i >= kSectionKernels) {
      // Kernels 0 to i - 1 have their sections, so the rest is size - i: with 12 kernels and a
      // stop at i = 5, five are shown and 7 counted.
      omitted.section_kernels = report.kernels.size() - i;
      break;
    }
    // Counted apart from the page's totals, so that a section which does not fit is dropped
    // together with its counts. Its kernel is then counted once, in section_kernels, and its
    // launches and counters are not reported a second time.
    PageOmissions in_section;
    std::string section = KernelSection(report, report.kernels[i], &in_section);
    // The reserve is held back for what follows the sections: the problems, the box of omissions
    // and the closing tags. The first section that does not fit ends the loop, even if a later one
    // is smaller, so the kernels shown are an unbroken run from the top, as the box tells the
    // reader.
    if (used + sections.size() + section.size() + kPageReserve > kPageLimit) {
      omitted.section_kernels = report.kernels.size() - i;
      break;
    }
    sections += section;
    omitted.unlisted_launches += in_section.unlisted_launches;
    omitted.summed_files += in_section.summed_files;
    omitted.listed_kernels += in_section.listed_kernels;
    omitted.processes += in_section.processes;
    omitted.counters += in_section.counters;
  }
  std::string problems = Problems(report, &omitted);
  // Only half of the reserve is asked for here, which leaves the other half to the problems. With
  // an invented limit of 1000 and reserve of 100, sections stop at 900 at the latest, and a
  // problems list of up to 50 bytes still passes. A longer one passes only if the sections ended
  // earlier.
  if (used + sections.size() + problems.size() + kPageReserve / 2 > kPageLimit) {
    // Overwrites the count from Problems, which covered only those past the list's limit: now no
    // problem is listed, so all of them count as left out. This has to happen before the box of
    // omissions is written.
    omitted.problems = report.problems.size();
    problems = "<h2>Problems</h2>\n<p class=\"omitted\">" + std::to_string(omitted.problems) +
               " problems; the standard error of <code>--csv</code> lists them.</p>\n";
  }

  out << head.str();
  // The box comes before the table, so a reader learns that the page is partial before reading its
  // figures. It is written only when something was left out.
  if (omitted.Any()) WriteOmissions(omitted, out);
  out << table << sections << problems << "</body>\n</html>\n";
}

}  // namespace cli
}  // namespace tuskel
