// The report as text tables for a reader at a terminal.
#include <algorithm>

#include "tools/report.h"

namespace tuskel {
namespace cli {
namespace {

// Columns padded to their widest cell, numbers to the right.
class Table {
 public:
  explicit Table(std::vector<std::string> header, std::vector<bool> right)
      : right_(std::move(right)) {
    rows_.push_back(std::move(header));
  }
  void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  void Print(std::ostream& out, const std::string& indent = "") const {
    std::vector<size_t> widths(rows_[0].size(), 0);
    for (const auto& row : rows_) {
      for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
    }
    for (const auto& row : rows_) {
      std::string line = indent;
      for (size_t c = 0; c < row.size(); ++c) {
        std::string pad(widths[c] - row[c].size(), ' ');
        if (c > 0) line += "  ";
        line += right_[c] ? pad + row[c] : (c + 1 == row.size() ? row[c] : row[c] + pad);
      }
      out << line << "\n";
    }
  }

 private:
  std::vector<bool> right_;
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace

void WriteTable(const Report& report, std::ostream& out) {
  out << "Data directory: " << report.directory << "\n";
  out << "Result files: " << report.ResultFiles() << " (" << report.kernels.size()
      << " kernels); other files: " << report.other_files.size()
      << "; problems: " << report.problems.size() << "; counters: " << report.word_size
      << "-byte words\n";

  out << "\nKernels, by total count\n";
  Table kernels({"Kernel", "Launches", "Non-zero", "Total"}, {false, true, true, true});
  for (const auto& k : report.kernels) {
    kernels.Add({DisplayName(k.name), std::to_string(k.launches.size()), std::to_string(k.nonzero),
                 ToDecimal(k.total)});
  }
  kernels.Print(out, "  ");

  out << "\nLaunches\n";
  Table launches({"Kernel", "Launch", "File", "Bytes", "Non-zero", "Sum", "Max"},
                 {false, true, false, true, true, true, true});
  for (const auto& k : report.kernels) {
    for (const auto& l : k.launches) {
      launches.Add({DisplayName(l.kernel), std::to_string(l.launch), l.file,
                    std::to_string(l.bytes), std::to_string(l.nonzero), ToDecimal(l.sum),
                    std::to_string(l.max)});
    }
  }
  launches.Print(out, "  ");

  out << "\nHottest counters\n";
  Table top({"Kernel", "Rank", "Index", "Count"}, {false, true, true, true});
  for (const auto& k : report.kernels) {
    for (size_t i = 0; i < k.top.size(); ++i) {
      top.Add({DisplayName(k.name), std::to_string(i + 1), std::to_string(k.top[i].index),
               ToDecimal(k.top[i].value)});
    }
  }
  top.Print(out, "  ");

  if (!report.problems.empty()) {
    out << "\nProblems\n";
    for (const auto& p : report.problems) out << "  " << p.file << ": " << p.reason << "\n";
  }
}

}  // namespace cli
}  // namespace tuskel
