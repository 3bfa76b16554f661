// --kernel REGEX: which kernels a report or a diff covers. The expression is POSIX
// extended and searched anywhere in the kernel's name as recorded, as the collector's
// kernel filter does.
#pragma once

#include <memory>
#include <string>

#include "utils/extended_regex.h"

namespace tuskel {
namespace cli {

class KernelFilter {
 public:
  // False with a message naming the expression when it is malformed.
  bool Set(const std::string& expression, std::string* error);
  bool active() const { return regex_ != nullptr; }
  const std::string& expression() const { return expression_; }
  // Every kernel matches without an expression.
  bool Matches(const std::string& kernel) const;

 private:
  std::string expression_;
  // Shared, so that options holding a filter copy as values do.
  std::shared_ptr<const utils::ExtendedRegex> regex_;
};

}  // namespace cli
}  // namespace tuskel
