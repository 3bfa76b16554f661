// The line `tuskel record` ends with: how many result files of how many kernels the
// run left, or, when it left none, the likely cause.
#pragma once

#include <string>

namespace tuskel {
namespace cli {

// term_signal is the signal that ended the program, or 0.
void PrintSummary(const std::string& dir, int term_signal);

}  // namespace cli
}  // namespace tuskel
