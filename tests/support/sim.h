// Helpers for the tests of the simulated device platform: running the driver without the
// collector and reading the runtime's report and trace.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace tuskel {
namespace test {

struct DriverRun {
  RunResult result;
  std::vector<std::string> lines;          // stdout
  std::map<std::string, uint64_t> report;  // TUSKEL_SIM_REPORT
  std::vector<std::string> trace;          // TUSKEL_SIM_TRACE
};

inline std::map<std::string, uint64_t> ParseReport(const std::string& text) {
  std::map<std::string, uint64_t> out;
  for (const std::string& line : SplitLines(text)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = std::stoull(line.substr(eq + 1));
  }
  return out;
}

// Runs `program` (the driver unless given) with the commands, without the collector.
inline DriverRun RunSim(const std::vector<std::string>& commands, EnvChanges extra = {},
                        const std::string& program = "tuskel-rtdriver") {
  TempDir dir;
  EnvChanges env = PlainEnv();
  env["TUSKEL_SIM_REPORT"] = dir.path() + "/report";
  env["TUSKEL_SIM_TRACE"] = dir.path() + "/trace";
  for (const auto& [name, value] : extra) env[name] = value;
  std::vector<std::string> argv = {BinPath(program)};
  argv.insert(argv.end(), commands.begin(), commands.end());
  DriverRun run;
  run.result = Run(argv, {env, "", ""});
  run.lines = SplitLines(run.result.out);
  run.report = ParseReport(ReadFileText(dir.path() + "/report"));
  run.trace = SplitLines(ReadFileText(dir.path() + "/trace"));
  return run;
}

// An expected line where "0x.." stands for any hexadecimal pointer value.
inline bool LineMatches(const std::string& expected, const std::string& actual) {
  std::string pattern;
  for (size_t i = 0; i < expected.size(); ++i) {
    if (expected.compare(i, 4, "0x..") == 0) {
      pattern += "0x[0-9a-f]+";
      i += 3;
    } else if (std::string("\\^$.|?*+()[]{}").find(expected[i]) != std::string::npos) {
      pattern += '\\';
      pattern += expected[i];
    } else {
      pattern += expected[i];
    }
  }
  return std::regex_match(actual, std::regex(pattern));
}

inline void ExpectLines(const std::vector<std::string>& expected,
                        const std::vector<std::string>& actual) {
  ASSERT_EQ(expected.size(), actual.size()) << ::testing::PrintToString(actual);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(LineMatches(expected[i], actual[i]))
        << "line " << i << ": expected '" << expected[i] << "', got '" << actual[i] << "'";
  }
}

// The value of `key=` in a line of blank-separated fields, or "" when absent.
inline std::string Field(const std::string& line, const std::string& key) {
  std::string needle = " " + key + "=";
  size_t at = line.find(needle);
  if (at == std::string::npos) return "";
  size_t start = at + needle.size();
  size_t end = line.find(' ', start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace test
}  // namespace tuskel
