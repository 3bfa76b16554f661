#include "tools/proc_stat.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "utils/file_io.h"

namespace tuskel {
namespace cli {
namespace {

constexpr size_t kMaxAncestors = 64;

// "PID (NAME) STATE PPID PGRP SESSION TTY TPGID FLAGS MINFLT CMINFLT MAJFLT CMAJFLT UTIME
// STIME CUTIME CSTIME PRIORITY NICE THREADS ITREALVALUE STARTTIME ...". NAME may hold
// blanks and parentheses, so the fields are counted from its last ')'.
std::optional<ProcessStat> ParseStat(const std::string& text) {
  const size_t open = text.find(" (");
  const size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  ProcessStat stat;
  stat.pid = static_cast<pid_t>(std::strtol(text.c_str(), nullptr, 10));
  stat.name = text.substr(open + 2, close - open - 2);
  char state = 0;
  int parent = 0, group = 0;
  unsigned long long start = 0;
  if (std::sscanf(text.c_str() + close + 1,
                  " %c %d %d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d "
                  "%llu",
                  &state, &parent, &group, &start) != 4) {
    return {};
  }
  stat.parent = parent;
  stat.group = group;
  stat.start = start;
  return stat;
}

}  // namespace

std::optional<ProcessStat> ReadProcessStat(pid_t pid) {
  // /proc gives its files no size: read up to what a stat line can hold.
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[1024];
  const utils::ReadOutcome outcome = utils::ReadUpTo(fd, buffer, sizeof(buffer) - 1);
  close(fd);
  if (outcome.error != 0) return {};
  return ParseStat(std::string(buffer, static_cast<size_t>(outcome.bytes)));
}

std::vector<ProcessStat> Ancestors(pid_t pid) {
  std::vector<ProcessStat> ancestors;
  std::optional<ProcessStat> current = ReadProcessStat(pid);
  while (current && current->parent > 1 && ancestors.size() < kMaxAncestors) {
    current = ReadProcessStat(current->parent);
    if (current) ancestors.push_back(*current);
  }
  return ancestors;
}

std::vector<ProcessStat> ProcessTree(pid_t root) {
  std::map<pid_t, ProcessStat> all;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      char* end = nullptr;
      long pid = std::strtol(entry->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      if (auto stat = ReadProcessStat(static_cast<pid_t>(pid))) all[stat->pid] = *stat;
    }
    closedir(proc);
  }
  std::vector<ProcessStat> tree;
  for (const auto& [pid, stat] : all) {
    // Up the chain of parents until root, pid 1 or a loop of reused pids.
    std::set<pid_t> seen;
    for (pid_t p = pid; p > 1 && seen.insert(p).second;) {
      if (p == root) {
        tree.push_back(stat);
        break;
      }
      auto it = all.find(p);
      if (it == all.end()) break;
      p = it->second.parent;
    }
  }
  return tree;
}

}  // namespace cli
}  // namespace tuskel
