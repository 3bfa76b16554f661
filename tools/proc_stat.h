// What /proc tells about a process: its name, parent and process group, and the
// processes that descend from one.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tuskel {
namespace cli {

struct ProcessStat {
  pid_t pid = 0;
  std::string name;  // the command name, at most 15 bytes
  pid_t parent = 0;
  pid_t group = 0;
  unsigned long long start = 0;  // start time in clock ticks since boot; with pid, unique
};

// The process's /proc/PID/stat, or nullopt when it is gone or cannot be read.
std::optional<ProcessStat> ReadProcessStat(pid_t pid);

// The ancestors of pid, its parent first, up to (not including) pid 1 and at most 64.
std::vector<ProcessStat> Ancestors(pid_t pid);

// Every process now running whose chain of parents reaches root, root included when it
// still runs.
std::vector<ProcessStat> ProcessTree(pid_t root);

}  // namespace cli
}  // namespace tuskel
