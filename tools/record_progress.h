// The line `tuskel record` shows while its program runs: the result files so far, their
// size on disk and the processes of the program seen, once a second.
//
// On a terminal the program writes to the same screen, so the line has a row of its own:
// the bottom row is taken out of the scrolling region, and each update is drawn there in
// one write that saves and restores the cursor, so the program's lines scroll above it
// and are never broken by it. The region is given back when the program stops or ends.
// Elsewhere (--progress to a file or a pipe) each update is one whole line.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <set>
#include <string>
#include <utility>

#include "tools/record_child.h"

namespace tuskel {
namespace cli {

// What the line tells.
struct Progress {
  size_t result_files = 0;
  unsigned long long disk_bytes = 0;
  size_t processes = 0;
};

// "5 result files so far, 80.0 MiB on disk, 2 processes seen"
std::string ProgressText(const Progress& progress);

class ProgressLine : public ChildWatcher {
 public:
  // Draws onto fd, a terminal when terminal is set; counts the result files that dir
  // (and its subdirectories) gained since started.
  ProgressLine(int fd, bool terminal, std::string dir, timespec started);
  ~ProgressLine() override;

  int IntervalMs() const override { return 1000; }
  void Tick(pid_t program) override;
  void Pause() override;
  void Resume() override {}

 private:
  Progress Count(pid_t program);
  void Draw(const std::string& text);

  int fd_;
  bool terminal_;
  std::string dir_;
  timespec started_;
  std::set<std::pair<pid_t, unsigned long long>> seen_;  // pid and start time
  int rows_ = 0;  // of the terminal while its bottom row is taken, else 0
};

}  // namespace cli
}  // namespace tuskel
