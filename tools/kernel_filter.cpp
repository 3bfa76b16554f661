/*
 * Holds one compiled expression and searches kernel names with it.
 */
#include "tools/kernel_filter.h"

namespace tuskel {
namespace cli {

bool KernelFilter::Set(const std::string& expression, std::string* error) {
  auto regex = std::make_shared<utils::ExtendedRegex>();
  std::string reason;
  if (!regex->Compile(expression.c_str(), &reason)) {
    // A failed Set drops any earlier expression and leaves the filter matching every name, so a
    // caller must stop on false.
    regex_.reset();
    *error =
        "--kernel '" + expression + "' is not a valid POSIX extended regular expression: " + reason;
    return false;
  }
  regex_ = std::move(regex);
  expression_ = expression;
  return true;
}

bool KernelFilter::Matches(const std::string& kernel) const {
  return regex_ == nullptr || regex_->Search(kernel.c_str());
}

}  // namespace cli
}  // namespace tuskel
