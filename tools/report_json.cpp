// The report as one JSON document; sums are exact integers, however many bits they need,
// and every string is valid UTF-8 (see Utf8Text).
#include <cstdio>

#include "tools/report_model.h"
#include "tools/report_writers.h"
#include "tools/text_escape.h"

namespace tuskel {
namespace cli {
namespace {

// Streams the report as one JSON object without building it in memory first. WriteJson writes the
// top level and calls WriteKernel per kernel, which sends per-launch and summed files alike
// through WriteFile. The small helpers return the text of a single value, with null for one that
// is absent. Files and per-process totals name their process by its index in the top-level
// "processes" array, so that array's order must stay the report's own.
const char* Bool(bool value) { return value ? "true" : "false"; }

// Null keeps "not known" apart from a real 0, which is written as 0.
std::string Optional(const std::optional<uint64_t>& value) {
  return value ? std::to_string(*value) : "null";
}

// Written as a bare number of full length; a parser that stores numbers as doubles rounds values
// above 2^53.
std::string Optional(const std::optional<Count>& value) {
  return value ? ToDecimal(*value) : "null";
}

// For fields where the empty string means there is none; a reader then tests for null alone.
std::string OptionalText(const std::string& text) {
  return text.empty() ? "null" : JsonString(text);
}

// A process: its directory, process directory and manifest (null when none), and its
// rank, host and pid or null where unknown.
std::string ProcessJson(const Report& report, size_t process) {
  // The index must be valid, as it is not checked. Rank and pid are bare numbers, host a quoted
  // string.
  const Process& p = report.processes[process];
  return "{\"directory\": " + JsonString(report.directories[p.directory]) +
         ", \"process_directory\": " + OptionalText(p.subdirectory) +
         ", \"manifest\": " + OptionalText(p.manifest) +
         ", \"rank\": " + (p.rank ? std::to_string(*p.rank) : "null") +
         ", \"host\": " + (p.host ? JsonString(*p.host) : "null") +
         ", \"pid\": " + (p.pid ? std::to_string(*p.pid) : "null") + "}";
}

std::string SpreadJson(const Report& report, const std::optional<Spread>& spread) {
  // Null when the report has no spread, that is, when no more than one process read a result file.
  if (!spread) return "null";
  std::string ratio = "null";
  // With a median of 0 there is no ratio, and JSON has no infinity to write instead, so null
  // stays. The %.6g form may use an exponent, such as 1e+06, which JSON accepts.
  if (const std::optional<double> r = spread->MaxToMedian()) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.6g", *r);
    ratio = text;
  }
  // The median goes in unquoted: both "12" and "12.5" are valid JSON numbers.
  return "{\"processes\": " + std::to_string(spread->processes) +
         ", \"min\": " + ToDecimal(spread->min) + ", \"median\": " + spread->MedianText() +
         ", \"max\": " + ToDecimal(spread->max) +
         ", \"max_process\": " + ProcessJson(report, spread->max_process) +
         ", \"max_to_median\": " + ratio + "}";
}

// A result file; its launch number, launch index and stream are null where there are none.
void WriteFile(const Report& report, const LaunchSummary& l, std::ostream& out) {
  // A summed file belongs to no single launch, so its number is null, not the field's default 0.
  // The launch index and stream come from the file's manifest line and are null without one.
  out << "\n       {\"kernel\": " << JsonString(l.kernel)
      << ", \"launch\": " << (l.summed ? "null" : std::to_string(l.launch))
      << ", \"file\": " << JsonString(l.file) << ", \"bytes\": " << l.bytes
      << ", \"nonzero\": " << l.nonzero << ", \"sum\": " << ToDecimal(l.sum)
      << ", \"max\": " << l.max
      << ", \"directory\": " << JsonString(report.directories[l.directory])
      << ", \"all_zero\": " << Bool(l.AllZero()) << ",\n        \"summed\": " << Bool(l.summed)
      << ", \"launches\": " << Optional(l.launches) << ", \"process\": " << l.process
      << ", \"launch_index\": " << Optional(l.described ? l.described->launch_index : std::nullopt)
      << ", \"stream\": " << (l.described ? OptionalText(l.described->stream) : "null") << "}";
}

void WriteKernel(const Report& report, const KernelSummary& kernel, std::ostream& out) {
  // One summed file of unknown size makes the whole count null: 12 known launches and one such
  // file give a null "launch_count" and an "uncounted_files" of 1.
  out << "\n    {\"name\": " << JsonString(kernel.name)
      << ", \"total\": " << ToDecimal(kernel.total) << ", \"nonzero\": " << kernel.nonzero
      << ", \"launch_count\": " << Optional(kernel.launch_count.Exact())
      << ", \"uncounted_files\": " << kernel.launch_count.unknown_files
      << ",\n     \"launches\": [";
  for (size_t i = 0; i < kernel.launches.size(); ++i) {
    // The comma goes before each element but the first, since JSON allows none after the last; an
    // empty list becomes [].
    out << (i ? "," : "");
    WriteFile(report, kernel.launches[i], out);
  }
  out << "],\n     \"summed\": [";
  for (size_t i = 0; i < kernel.summed.size(); ++i) {
    out << (i ? "," : "");
    WriteFile(report, kernel.summed[i], out);
  }
  out << "],\n     \"top\": [";
  for (size_t i = 0; i < kernel.top.size(); ++i) {
    out << (i ? ", " : "") << "{\"index\": " << kernel.top[i].index
        << ", \"value\": " << ToDecimal(kernel.top[i].value) << "}";
  }
  out << "],\n     \"all_zero_launches\": " << kernel.all_zero << ", \"directories\": [";
  // One entry per process, not per directory: a directory holding several processes appears
  // several times, told apart by "process".
  for (size_t i = 0; i < kernel.processes.size(); ++i) {
    const auto& p = kernel.processes[i];
    const size_t directory = report.processes[p.process].directory;
    out << (i ? ", " : "") << "{\"directory\": " << JsonString(report.directories[directory])
        << ", \"process\": " << p.process << ", \"files\": " << p.files
        << ", \"launches\": " << Optional(p.launches.Exact())
        << ", \"total\": " << ToDecimal(p.total) << ", \"all_zero_launches\": " << p.all_zero
        << "}";
  }
  out << "],\n     \"spread\": " << SpreadJson(report, kernel.spread) << "}";
}

}  // namespace

void WriteJson(const Report& report, std::ostream& out) {
  // The report must name at least one directory. This field holds the first; the full list follows
  // under "directories".
  out << "{\n  \"directory\": " << JsonString(report.directories[0])
      << ",\n  \"word_size\": " << report.word_size << ",\n  \"kernels\": [";
  for (size_t k = 0; k < report.kernels.size(); ++k) {
    out << (k ? "," : "");
    WriteKernel(report, report.kernels[k], out);
  }
  out << "\n  ],\n  \"problems\": [";
  for (size_t i = 0; i < report.problems.size(); ++i) {
    // An empty file name is written as "", not null, and marks a problem of the directory itself.
    const auto& p = report.problems[i];
    out << (i ? "," : "") << "\n    {\"file\": " << JsonString(p.file)
        << ", \"problem\": " << JsonString(p.reason)
        << ", \"directory\": " << JsonString(report.directories[p.directory]) << "}";
  }
  out << "\n  ],\n  \"other_files\": [";
  for (size_t i = 0; i < report.other_files.size(); ++i) {
    const auto& o = report.other_files[i];
    // Location adds the directory when several were read, so equal names from different
    // directories stay distinct.
    out << (i ? ", " : "") << JsonString(report.Location(o.directory, o.name));
  }
  out << "],\n  \"directories\": [";
  for (size_t i = 0; i < report.directories.size(); ++i) {
    out << (i ? ", " : "") << JsonString(report.directories[i]);
  }
  out << "],\n  \"processes\": [";
  for (size_t i = 0; i < report.processes.size(); ++i) {
    out << (i ? ", " : "") << ProcessJson(report, i);
  }
  // The filter is null when none was given. The left-out figures count the kernels LimitKernels
  // removed, so the listed totals plus "left_out_total" give the sum over all kernels that passed
  // the filter.
  out << "],\n  \"kernel_filter\": "
      << (report.kernel_filter.empty() ? "null" : JsonString(report.kernel_filter))
      << ", \"filtered_out\": " << report.filtered_out
      << ",\n  \"kernels_left_out\": " << report.kernels_left_out
      << ", \"left_out_total\": " << ToDecimal(report.left_out_total) << "\n}\n";
}

}  // namespace cli
}  // namespace tuskel
