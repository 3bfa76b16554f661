// Running `tuskel record` in the tests of the command: the environment of its callers,
// the command itself and what its callers read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "utils/run_layout.h"

namespace tuskel {
namespace test {

// No collector, no TUSKEL_ variable, the stand-ins first on PATH, and only what a
// sanitizer build must preload.
inline EnvChanges RecordEnv() {
  EnvChanges env = PlainEnv();
  if (!SanitizerRuntime().empty()) env["LD_PRELOAD"] = SanitizerRuntime();
  return env;
}

// The same where a sanitizer runtime in the program must leave SIGSEGV to its default,
// for a program that is to die by it.
inline EnvChanges RecordEnvWithDefaultSegv() {
  EnvChanges env = RecordEnv();
  for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    env[name] =
        (value != nullptr && *value != '\0' ? std::string(value) + ":" : "") + "handle_segv=0";
  }
  return env;
}

inline RunResult Record(const std::vector<std::string>& args, const EnvChanges& env,
                        const std::string& cwd) {
  std::vector<std::string> argv = {BinPath("tuskel"), "record"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, {env, cwd, ""});
}

// The lines of `tuskel record` itself in the standard error of a run.
inline std::vector<std::string> RecordLines(const std::string& err) {
  std::vector<std::string> lines;
  for (const auto& line : SplitLines(err)) {
    if (line.rfind("tuskel record: ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

// NAME=VALUE lines, as env prints them.
inline std::map<std::string, std::string> EnvLines(const std::string& out) {
  std::map<std::string, std::string> env;
  for (const auto& line : SplitLines(out)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

// The process directories that the processes of `tuskel record` runs left in a data
// directory, as full paths, sorted.
inline std::vector<std::string> ProcessDirectories(const std::string& run_dir) {
  std::vector<std::string> dirs;
  for (const auto& name : Entries(run_dir)) {
    if (run_layout::ParseProcessDirectoryName(name)) dirs.push_back(run_dir + "/" + name);
  }
  return dirs;
}

// The process directory of a run of one process: the test fails when there is not exactly
// one, and run_dir stands for it then.
inline std::string OnlyProcessDirectory(const std::string& run_dir) {
  const std::vector<std::string> dirs = ProcessDirectories(run_dir);
  if (dirs.size() != 1) {
    ADD_FAILURE() << dirs.size() << " process directories in " << run_dir;
    return run_dir;
  }
  return dirs[0];
}

}  // namespace test
}  // namespace tuskel
