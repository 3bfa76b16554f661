#include "utils/shell_quote.h"

namespace tuskel {
namespace utils {

std::string ShellQuote(const std::string& text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.push_back('\'');
  for (char c : text) {
    if (c == '\'') {
      // Close the quotes, add an escaped quote, reopen.
      quoted.append("'\\''");
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('\'');
  return quoted;
}

std::string ShellQuoteWords(const std::string& text) {
  static const char kBlanks[] = " \t\n\r\v\f";
  std::string joined;
  std::string::size_type start = text.find_first_not_of(kBlanks);
  while (start != std::string::npos) {
    std::string::size_type end = text.find_first_of(kBlanks, start);
    if (!joined.empty()) joined.push_back(' ');
    joined.append(ShellQuote(text.substr(start, end - start)));
    start = text.find_first_not_of(kBlanks, end);
  }
  return joined;
}

}  // namespace utils
}  // namespace tuskel
