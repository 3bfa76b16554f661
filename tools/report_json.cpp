// The report as one JSON document; sums are exact integers, however many bits they need,
// and every string is valid UTF-8 (see Utf8Text).
#include "tools/report_model.h"
#include "tools/text_escape.h"

namespace tuskel {
namespace cli {
namespace {

const char* Bool(bool value) { return value ? "true" : "false"; }

void WriteKernel(const Report& report, const KernelSummary& kernel, std::ostream& out) {
  out << "\n    {\"name\": " << JsonString(kernel.name)
      << ", \"total\": " << ToDecimal(kernel.total) << ", \"nonzero\": " << kernel.nonzero
      << ",\n     \"launches\": [";
  for (size_t i = 0; i < kernel.launches.size(); ++i) {
    const auto& l = kernel.launches[i];
    out << (i ? "," : "") << "\n       {\"kernel\": " << JsonString(l.kernel)
        << ", \"launch\": " << l.launch << ", \"file\": " << JsonString(l.file)
        << ", \"bytes\": " << l.bytes << ", \"nonzero\": " << l.nonzero
        << ", \"sum\": " << ToDecimal(l.sum) << ", \"max\": " << l.max
        << ", \"directory\": " << JsonString(report.directories[l.directory])
        << ", \"all_zero\": " << Bool(l.AllZero()) << "}";
  }
  out << "],\n     \"top\": [";
  for (size_t i = 0; i < kernel.top.size(); ++i) {
    out << (i ? ", " : "") << "{\"index\": " << kernel.top[i].index
        << ", \"value\": " << ToDecimal(kernel.top[i].value) << "}";
  }
  out << "],\n     \"all_zero_launches\": " << kernel.all_zero << ", \"directories\": [";
  for (size_t i = 0; i < kernel.directories.size(); ++i) {
    const auto& d = kernel.directories[i];
    out << (i ? ", " : "") << "{\"directory\": " << JsonString(report.directories[d.directory])
        << ", \"launches\": " << d.launches << ", \"total\": " << ToDecimal(d.total)
        << ", \"all_zero_launches\": " << d.all_zero << "}";
  }
  out << "]}";
}

}  // namespace

void WriteJson(const Report& report, std::ostream& out) {
  out << "{\n  \"directory\": " << JsonString(report.directories[0])
      << ",\n  \"word_size\": " << report.word_size << ",\n  \"kernels\": [";
  for (size_t k = 0; k < report.kernels.size(); ++k) {
    out << (k ? "," : "");
    WriteKernel(report, report.kernels[k], out);
  }
  out << "\n  ],\n  \"problems\": [";
  for (size_t i = 0; i < report.problems.size(); ++i) {
    const auto& p = report.problems[i];
    out << (i ? "," : "") << "\n    {\"file\": " << JsonString(p.file)
        << ", \"problem\": " << JsonString(p.reason)
        << ", \"directory\": " << JsonString(report.directories[p.directory]) << "}";
  }
  out << "\n  ],\n  \"other_files\": [";
  for (size_t i = 0; i < report.other_files.size(); ++i) {
    const auto& o = report.other_files[i];
    out << (i ? ", " : "") << JsonString(report.Location(o.directory, o.name));
  }
  out << "],\n  \"directories\": [";
  for (size_t i = 0; i < report.directories.size(); ++i) {
    out << (i ? ", " : "") << JsonString(report.directories[i]);
  }
  out << "],\n  \"kernel_filter\": "
      << (report.kernel_filter.empty() ? "null" : JsonString(report.kernel_filter))
      << ", \"filtered_out\": " << report.filtered_out << "\n}\n";
}

}  // namespace cli
}  // namespace tuskel
