// The launch filters that `tuskel record` passes on to the collector: which kernels'
// launches are recorded (--kernel), and among them how many are left out first
// (--launch-skip) and how many are recorded after those (--launch-count). Checked before
// the program starts, so a mistyped filter costs no run.
#pragma once

#include <optional>
#include <string>

#include "tools/record_options.h"

namespace tuskel {
namespace cli {

// The values the program's collector gets; unset ones are not limited.
struct LaunchFilters {
  std::optional<std::string> kernel;  // an extended regular expression
  std::optional<std::string> skip;    // a decimal number
  std::optional<std::string> count;   // a decimal number
  bool Any() const { return kernel || skip || count; }
};

// Each filter from its option, else from the environment. Returns 0, or kExitUsage after
// printing the error for a regular expression that std::regex (extended) refuses or a
// number that is not a non-negative decimal of at most 32 bits.
int ChooseLaunchFilters(const RecordOptions& options, LaunchFilters* filters);

}  // namespace cli
}  // namespace tuskel
