#include "tools/record_progress.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "tools/proc_stat.h"
#include "utils/result_file.h"

namespace tuskel {
namespace cli {
namespace {

namespace fs = std::filesystem;

// Result files may lie in subdirectories of the data directory, one level down.
constexpr int kDepth = 2;

std::string Plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

bool NotOlder(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec >= b.tv_nsec;
}

bool IsResultFile(const std::string& name) {
  return result_file::Parse(name).has_value() || result_file::ParseSummed(name).has_value();
}

void CountFiles(const std::string& dir, int depth, const timespec& started, Progress* progress) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st;
    if (lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode) && depth > 1) {
      CountFiles(it->path().string(), depth - 1, started, progress);
    } else if (S_ISREG(st.st_mode) && NotOlder(st.st_mtim, started) &&
               IsResultFile(it->path().filename().string())) {
      ++progress->result_files;
      progress->disk_bytes += static_cast<unsigned long long>(st.st_blocks) * 512;
    }
  }
}

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;  // a gone reader or a full disk: the line is only a courtesy
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::string ProgressText(const Progress& progress) {
  char size[32];
  const double bytes = static_cast<double>(progress.disk_bytes);
  if (bytes < 1048576) {
    std::snprintf(size, sizeof(size), "%.1f KiB", bytes / 1024);
  } else {
    std::snprintf(size, sizeof(size), "%.1f MiB", bytes / 1048576);
  }
  return Plural(progress.result_files, "result file", "result files") + " so far, " + size +
         " on disk, " + Plural(progress.processes, "process", "processes") + " seen";
}

ProgressLine::ProgressLine(int fd, bool terminal, std::string dir, timespec started)
    : fd_(fd), terminal_(terminal), dir_(std::move(dir)), started_(started) {}

ProgressLine::~ProgressLine() { Pause(); }

Progress ProgressLine::Count(pid_t program) {
  for (const ProcessStat& process : ProcessTree(program))
    seen_.insert({process.pid, process.start});
  Progress progress;
  progress.processes = seen_.size();
  CountFiles(dir_, kDepth, started_, &progress);
  return progress;
}

void ProgressLine::Tick(pid_t program) { Draw("tuskel record: " + ProgressText(Count(program))); }

void ProgressLine::Draw(const std::string& text) {
  if (!terminal_) {
    WriteAll(fd_, text + "\n");
    return;
  }
  struct winsize size = {};
  if (ioctl(fd_, TIOCGWINSZ, &size) != 0 || size.ws_row < 2 || size.ws_col < 2) {
    Pause();
    return;
  }
  if (rows_ != size.ws_row) Pause();
  std::string out;
  if (rows_ == 0) {
    // Down a line and back up (scrolling when on the bottom row, keeping the column),
    // so that the bottom row is free; then the region above it, around the cursor.
    rows_ = size.ws_row;
    out +=
        "\x1b"
        "D"
        "\x1b"
        "M"
        "\x1b"
        "7\x1b[1;" +
        std::to_string(rows_ - 1) +
        "r\x1b"
        "8";
  }
  out +=
      "\x1b"
      "7\x1b[" +
      std::to_string(rows_) + ";1H" + text.substr(0, size.ws_col - 1u) +
      "\x1b[K\x1b"
      "8";
  WriteAll(fd_, out);
}

void ProgressLine::Pause() {
  if (rows_ == 0) return;
  // Clears the row and gives the whole screen back to scrolling.
  WriteAll(fd_,
           "\x1b"
           "7\x1b[" +
               std::to_string(rows_) +
               ";1H\x1b[K\x1b[r\x1b"
               "8");
  rows_ = 0;
}

}  // namespace cli
}  // namespace tuskel
