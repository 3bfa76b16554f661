// --kernel REGEX: which kernels a report or a diff covers. The expression is POSIX
// extended and searched anywhere in the kernel's name as recorded.
#pragma once

#include <optional>
#include <regex>
#include <string>

namespace tuskel {
namespace cli {

class KernelFilter {
 public:
  // False with a message naming the expression when it is malformed.
  bool Set(const std::string& expression, std::string* error);
  bool active() const { return regex_.has_value(); }
  const std::string& expression() const { return expression_; }
  // Every kernel matches without an expression.
  bool Matches(const std::string& kernel) const;

 private:
  std::string expression_;
  std::optional<std::regex> regex_;
};

}  // namespace cli
}  // namespace tuskel
