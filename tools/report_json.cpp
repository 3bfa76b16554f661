// The report as one JSON document; sums are exact integers, however many bits they need.
#include "tools/cli.h"
#include "tools/report.h"

namespace tuskel {
namespace cli {

void WriteJson(const Report& report, std::ostream& out) {
  out << "{\n  \"directory\": " << JsonString(report.directory)
      << ",\n  \"word_size\": " << report.word_size << ",\n  \"kernels\": [";
  for (size_t k = 0; k < report.kernels.size(); ++k) {
    const auto& kernel = report.kernels[k];
    out << (k ? "," : "") << "\n    {\"name\": " << JsonString(kernel.name)
        << ", \"total\": " << ToDecimal(kernel.total) << ", \"nonzero\": " << kernel.nonzero
        << ",\n     \"launches\": [";
    for (size_t i = 0; i < kernel.launches.size(); ++i) {
      const auto& l = kernel.launches[i];
      out << (i ? "," : "") << "\n       {\"kernel\": " << JsonString(l.kernel)
          << ", \"launch\": " << l.launch << ", \"file\": " << JsonString(l.file)
          << ", \"bytes\": " << l.bytes << ", \"nonzero\": " << l.nonzero
          << ", \"sum\": " << ToDecimal(l.sum) << ", \"max\": " << l.max << "}";
    }
    out << "],\n     \"top\": [";
    for (size_t i = 0; i < kernel.top.size(); ++i) {
      out << (i ? ", " : "") << "{\"index\": " << kernel.top[i].index
          << ", \"value\": " << ToDecimal(kernel.top[i].value) << "}";
    }
    out << "]}";
  }
  out << "\n  ],\n  \"problems\": [";
  for (size_t i = 0; i < report.problems.size(); ++i) {
    out << (i ? "," : "") << "\n    {\"file\": " << JsonString(report.problems[i].file)
        << ", \"problem\": " << JsonString(report.problems[i].reason) << "}";
  }
  out << "\n  ],\n  \"other_files\": [";
  for (size_t i = 0; i < report.other_files.size(); ++i) {
    out << (i ? ", " : "") << JsonString(report.other_files[i]);
  }
  out << "]\n}\n";
}

}  // namespace cli
}  // namespace tuskel
