// The lines of a process's manifest, as utils/run_layout.h lays them down: each a whole
// JSON object and its line end, ready for one write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collector/launch_details.h"

namespace tuskel {
namespace manifest {

using Variables = std::vector<std::pair<std::string, std::string>>;

struct ProcessFacts {
  std::string host;  // as the system names it
  uint64_t pid = 0;
  uint64_t ppid = 0;
  std::vector<std::string> command_line;
  uint64_t start_ns = 0;
  std::string version;
  Variables config;  // the collector's variables that are set, in their order
  bool summed = false;
  Variables ranks;  // the rank variables that are set
};
std::string ProcessLine(const ProcessFacts& facts);

struct FileFacts {
  std::string file;  // the result file's name in its directory
  std::string_view kernel;
  std::string recorded_name;
  std::optional<uint32_t> launch_number;  // a per-launch file's
  bool per_launch = true;                 // a summed file has no launch number or index
  const void* stream = nullptr;
  const LaunchDetails* details = nullptr;  // of the launch, or a summed file's first; null: unknown
  uint64_t launches = 1;
  uint64_t dump_time_ns = 0;
};
std::string FileLine(const FileFacts& facts);

struct EndFacts {
  uint64_t seen = 0;
  uint64_t recorded = 0;
  uint64_t filtered = 0;
  uint64_t never_written = 0;
};
std::string EndLine(const EndFacts& facts);

// The host time now in ns since the epoch.
uint64_t NowNs();
// The same to the clock's tick (a few milliseconds), for the launch path: reading it costs
// a few nanoseconds where the precise clock costs tens, on every launch the manifest sees.
uint64_t CoarseNowNs();

}  // namespace manifest
}  // namespace tuskel
