#include "tools/record_output_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "tools/cli.h"
#include "tools/output_pattern.h"
#include "tools/record_options.h"
#include "tools/run_directory.h"
#include "utils/data_directory.h"

namespace tuskel {
namespace cli {
namespace {

namespace fs = std::filesystem;

// A new tuskel-N in the current directory, N the first free number from 1. mkdir
// answers whether a number is free: it never follows a link and fails on any name that
// is taken, so two launchers never share a directory and no directory or link that
// someone else put there is ever used. Made with the user's file-creation mask.
bool MakeNumberedDirectory(std::string* dir, std::string* error) {
  for (unsigned n = 1; n < 1000000; ++n) {
    std::string candidate = RunDirectoryName(n);
    if (mkdir(candidate.c_str(), 0777) == 0) {
      *dir = candidate;
      return true;
    }
    if (errno != EEXIST) {
      *error = "cannot create " + candidate + ": " + std::strerror(errno);
      return false;
    }
  }
  *error = "no free tuskel-N name in the current directory";
  return false;
}

// Empty for a data directory that is the user's own; otherwise one sentence that names
// it (for a link, the link or its target at fault), its owner and mode, and the reason.
// For a directory made just now only its way is judged: the collector answers for the
// mode that the file-creation mask gave it.
std::string DirectoryProblem(const std::string& path, bool made = false) {
  using Result = utils::DataDirectoryCheck::Result;
  const utils::DataDirectoryCheck check = utils::CheckDataDirectory(path);
  if (check.result == Result::kUsable) return "";
  if (made && check.result == Result::kRefused && !check.on_the_way) return "";
  const std::string shown = check.through_link ? path + " -> " + check.looked_at : path;
  if (check.result == Result::kUnavailable) {
    return "cannot examine data directory " + shown + ": " + std::strerror(check.error);
  }
  char mode[8];
  std::snprintf(mode, sizeof(mode), "%04o", check.mode);
  const std::string owner = "owner uid " + std::to_string(check.owner);
  if (check.on_the_way) {
    const std::string what = check.link_refused ? "symbolic link" : "directory";
    return "refusing data directory " + path + " (" + what + " on its way " + check.looked_at +
           ", " + owner + ", mode " + mode + "): " + check.reason;
  }
  const std::string what =
      check.link_refused ? "a symbolic link, " + owner : owner + ", mode " + mode;
  return "refusing data directory " + shown + " (" + what + "): " + check.reason;
}

// The directory with its missing parents, with the user's file-creation mask. One that
// was there already, or that someone else made in the meantime, must be the user's own.
bool MakeOrCheckDirectory(const std::string& dir, std::string* error) {
  const fs::path path = DataPathOf(dir);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) {
    *error = "cannot create " + path.parent_path().string() + ": " + ec.message();
    return false;
  }
  const bool made = mkdir(path.c_str(), 0777) == 0;
  if (!made && errno != EEXIST) {
    *error = "cannot create " + path.string() + ": " + std::strerror(errno);
    return false;
  }
  *error = DirectoryProblem(path.string(), made);
  return error->empty();
}

std::string WithoutTrailingSlashes(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace

std::string DataPathOf(const std::string& dir) {
  return WithoutTrailingSlashes(fs::absolute(dir).lexically_normal().string());
}

int MakeOutputDirectory(const std::optional<std::string>& pattern, std::string* dir) {
  std::string error;
  if (pattern) {
    std::string expanded;
    if (!ExpandOutputPattern(*pattern, ProcessPatternContext(), &expanded, &error)) {
      PrintError(kRecordCommand, "-o: " + error);
      return kExitUsage;
    }
    *dir = WithoutTrailingSlashes(expanded);
    if (!MakeOrCheckDirectory(*dir, &error)) {
      PrintError(kRecordCommand, error);
      return kExitFailure;
    }
  } else if (!MakeNumberedDirectory(dir, &error) ||
             !(error = DirectoryProblem(DataPathOf(*dir), true)).empty()) {
    PrintError(kRecordCommand, error);
    return kExitFailure;
  }
  // The collector would only warn about every file it cannot write, and the summary
  // would then blame the program.
  if (faccessat(AT_FDCWD, DataPathOf(*dir).c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    PrintError(kRecordCommand, "cannot write into data directory " + DataPathOf(*dir) + ": " +
                                   std::strerror(errno));
    return kExitFailure;
  }
  return 0;
}

}  // namespace cli
}  // namespace tuskel
