// A text table for a terminal: columns padded to their widest cell, numbers to the
// right. Cells are shown with ShownText, so no name can move the cursor or clear the
// screen.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tuskel {
namespace cli {

class TextTable {
 public:
  // right[c] aligns column c to the right.
  TextTable(std::vector<std::string> header, std::vector<bool> right);
  void Add(const std::vector<std::string>& row);
  bool empty() const { return rows_.size() == 1; }
  void Print(std::ostream& out, const std::string& indent = "") const;

 private:
  std::vector<bool> right_;
  std::vector<std::vector<std::string>> rows_;  // shown text, the header first
};

}  // namespace cli
}  // namespace tuskel
