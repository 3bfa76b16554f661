// The lines `tuskel record` ends with, about what this run wrote into the data directory:
// how many result files of how many kernels, how many of the device binaries it
// registered were instrumented, and how many launches wrote no counter at all; or, when
// it wrote no result file, the likely cause: first of all a data directory that the
// collector refused.
#pragma once

#include <string>

#include "tools/record_snapshot.h"

namespace tuskel {
namespace cli {

struct RunEnd {
  int term_signal = 0;    // the signal that ended the program, or 0
  bool filtered = false;  // a kernel or launch filter was set
};

// before is the directory as it was when the program started.
void PrintSummary(const std::string& dir, const DirectorySnapshot& before, const RunEnd& end);

}  // namespace cli
}  // namespace tuskel
