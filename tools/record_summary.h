// The lines `tuskel record` ends with, about what this run wrote into the data directory:
// how many result files of how many kernels, how many of the device binaries it
// registered were instrumented, and how many launches wrote no counter at all; or, when
// it wrote no result file, the likely cause.
#pragma once

#include <string>

#include "tools/record_snapshot.h"

namespace tuskel {
namespace cli {

// before is the directory as it was when the program started; term_signal is the signal
// that ended the program, or 0.
void PrintSummary(const std::string& dir, const DirectorySnapshot& before, int term_signal);

}  // namespace cli
}  // namespace tuskel
