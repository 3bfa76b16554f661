#include "tools/record_output_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "tools/cli.h"
#include "tools/output_pattern.h"
#include "tools/record_options.h"
#include "tools/run_directory.h"

namespace tuskel {
namespace cli {
namespace {

namespace fs = std::filesystem;

// A new tuskel-N in the current directory, N the first free number from 1. mkdir
// answers whether a number is free, so two launchers never share a directory.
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

bool MakeDirectory(const std::string& dir, std::string* error) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    *error = "cannot create " + dir + ": " + ec.message();
    return false;
  }
  if (!fs::is_directory(dir, ec)) {
    *error = dir + " exists and is not a directory";
    return false;
  }
  return true;
}

}  // namespace

int MakeOutputDirectory(const std::optional<std::string>& pattern, std::string* dir) {
  std::string error;
  if (pattern) {
    if (!ExpandOutputPattern(*pattern, ProcessPatternContext(), dir, &error)) {
      PrintError(kRecordCommand, "-o: " + error);
      return kExitUsage;
    }
    if (!MakeDirectory(*dir, &error)) {
      PrintError(kRecordCommand, error);
      return kExitFailure;
    }
  } else if (!MakeNumberedDirectory(dir, &error)) {
    PrintError(kRecordCommand, error);
    return kExitFailure;
  }
  return 0;
}

}  // namespace cli
}  // namespace tuskel
