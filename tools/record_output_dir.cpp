#include "tools/record_output_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "tools/cli.h"
#include "tools/output_pattern.h"
#include "tools/record_options.h"
#include "tools/run_directory.h"
#include "utils/data_directory.h"

namespace tuskel {
namespace cli {
namespace {

namespace fs = std::filesystem;

// The mode a directory made here ends with: what the file-creation mask gives, less the
// write bits for anyone but the user that would make the collector refuse it. When the
// mask leaves the files made in it (the rewriter's output among them) writable by others
// too, nobody else may enter it at all: the collector reads back only an object that
// nobody else could have rewritten.
mode_t AcceptedMode(mode_t mask, uid_t owner, gid_t group) {
  mode_t mode = 0777 & ~mask;
  mode &= ~utils::ForeignBits(mode, owner, group, utils::kWriteBits);
  if (utils::ForeignBits(0666 & ~mask, owner, group, utils::kWriteBits) != 0) {
    mode &= ~utils::ForeignBits(mode, owner, group, 0777);
  }
  return mode;
}

// mkdir of one directory, the user's alone at first, so that nobody can put anything in
// it before it has its mode. Returns 0 or mkdir's errno (EEXIST: the name is taken).
int MakeDirectory(const std::string& path, mode_t mask) {
  if (mkdir(path.c_str(), 0700) != 0) return errno;
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;  // left the user's alone, which is accepted too
  struct stat info {};
  // The set-group-ID bit that a team's directory passes on stays.
  if (fstat(fd, &info) == 0) {
    (void)fchmod(fd, (info.st_mode & S_ISGID) | AcceptedMode(mask, info.st_uid, info.st_gid));
  }
  close(fd);
  return 0;
}

// A new tuskel-N in the current directory, N the first free number from 1. mkdir
// answers whether a number is free: it never follows a link and fails on any name that
// is taken, so two launchers never share a directory and no directory or link that
// someone else put there is ever used.
bool MakeNumberedDirectory(mode_t mask, std::string* dir, std::string* error) {
  for (unsigned n = 1; n < 1000000; ++n) {
    std::string candidate = RunDirectoryName(n);
    const int made = MakeDirectory(candidate, mask);
    if (made == 0) {
      *dir = candidate;
      return true;
    }
    if (made != EEXIST) {
      *error = "cannot create " + candidate + ": " + std::strerror(made);
      return false;
    }
  }
  *error = "no free tuskel-N name in the current directory";
  return false;
}

// The directory with its missing parents. One that was there already, or that someone
// else made in the meantime, must be the user's own.
bool MakeOrCheckDirectory(const std::string& dir, mode_t mask, std::string* error) {
  const fs::path path = DataPathOf(dir);
  std::vector<fs::path> missing;
  for (fs::path at = path; at != at.root_path(); at = at.parent_path()) {
    struct stat info {};
    if (lstat(at.c_str(), &info) == 0) break;
    missing.push_back(at);
  }
  for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
    const int made = MakeDirectory(at->string(), mask);
    if (made != 0 && made != EEXIST) {
      *error = "cannot create " + at->string() + ": " + std::strerror(made);
      return false;
    }
  }
  *error = DataDirectoryProblem(path.string());
  return error->empty();
}

std::string WithoutTrailingSlashes(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace

std::string DataDirectoryProblem(const std::string& path) {
  using Result = utils::DataDirectoryCheck::Result;
  const utils::DataDirectoryCheck check = utils::CheckDataDirectory(path);
  if (check.result == Result::kUsable) return "";
  const std::string shown = check.through_link ? path + " -> " + check.looked_at : path;
  if (check.result == Result::kUnavailable) {
    return "cannot examine data directory " + shown + ": " + std::strerror(check.error);
  }
  return "refusing " + RefusedDirectory(check, path);
}

std::string RefusedDirectory(const utils::DataDirectoryCheck& check, const std::string& path) {
  const std::string shown = check.through_link ? path + " -> " + check.looked_at : path;
  char mode[8];
  std::snprintf(mode, sizeof(mode), "%04o", check.mode);
  const std::string owner = "owner uid " + std::to_string(check.owner);
  if (check.on_the_way) {
    const std::string what = check.link_refused ? "symbolic link" : "directory";
    return "data directory " + path + " (" + what + " on its way " + check.looked_at + ", " +
           owner + ", mode " + mode + "): " + check.reason;
  }
  const std::string what =
      check.link_refused ? "a symbolic link, " + owner : owner + ", mode " + mode;
  return "data directory " + shown + " (" + what + "): " + check.reason;
}

std::string DataPathOf(const std::string& dir) {
  return WithoutTrailingSlashes(fs::absolute(dir).lexically_normal().string());
}

int MakeOutputDirectory(const std::optional<std::string>& pattern, std::string* dir) {
  std::string error;
  const mode_t mask = umask(0);
  umask(mask);
  if (pattern) {
    std::string expanded;
    if (!ExpandOutputPattern(*pattern, ProcessPatternContext(), &expanded, &error)) {
      PrintError(kRecordCommand, "-o: " + error);
      return kExitUsage;
    }
    *dir = WithoutTrailingSlashes(expanded);
    if (!MakeOrCheckDirectory(*dir, mask, &error)) {
      PrintError(kRecordCommand, error);
      return kExitFailure;
    }
  } else if (!MakeNumberedDirectory(mask, dir, &error) ||
             !(error = DataDirectoryProblem(DataPathOf(*dir))).empty()) {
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
