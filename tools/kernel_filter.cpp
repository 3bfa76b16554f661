#include "tools/kernel_filter.h"

namespace tuskel {
namespace cli {

bool KernelFilter::Set(const std::string& expression, std::string* error) {
  try {
    regex_.emplace(expression, std::regex::extended);
  } catch (const std::regex_error& e) {
    regex_.reset();
    *error = "--kernel '" + expression +
             "' is not a valid POSIX extended regular expression: " + e.what();
    return false;
  }
  expression_ = expression;
  return true;
}

bool KernelFilter::Matches(const std::string& kernel) const {
  if (!regex_) return true;
  try {
    return std::regex_search(kernel, *regex_);
  } catch (const std::regex_error&) {
    return false;  // too complex to match against this name: not a match
  }
}

}  // namespace cli
}  // namespace tuskel
