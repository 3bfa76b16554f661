/*
 * Collects escaped rows, then measures and prints them in two passes, since a column's width is
 * known only after its last cell.
 */
#include "tools/text_table.h"

#include <algorithm>

#include "tools/text_escape.h"

namespace tuskel {
namespace cli {

TextTable::TextTable(std::vector<std::string> header, std::vector<bool> right)
    : right_(std::move(right)) {
  // The header becomes rows_[0], so Print has a first row to size the columns from.
  Add(header);
}

void TextTable::Add(const std::vector<std::string>& row) {
  std::vector<std::string> shown;
  shown.reserve(row.size());
  for (const auto& cell : row) shown.push_back(ShownText(cell));
  rows_.push_back(std::move(shown));
}

void TextTable::Print(std::ostream& out, const std::string& indent) const {
  std::vector<size_t> widths(rows_[0].size(), 0);
  for (const auto& row : rows_) {
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], ShownWidth(row[c]));
  }
  for (const auto& row : rows_) {
    std::string line = indent;
    for (size_t c = 0; c < row.size(); ++c) {
      // Cannot go negative, as the width is the maximum over these same cells.
      std::string pad(widths[c] - ShownWidth(row[c]), ' ');
      if (c > 0) line += "  ";
      // A left-aligned last cell gets no padding.
      line += right_[c] ? pad + row[c] : (c + 1 == row.size() ? row[c] : row[c] + pad);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out << line << "\n";
  }
}

}  // namespace cli
}  // namespace tuskel
