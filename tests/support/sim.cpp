/*
 * Turns the simulated runtime's text output into values that tests can compare, and holds the
 * expected values for its kernels and argument bytes. Reports become a map of counts and trace
 * lines a function name with string fields; a missing key yields a marker value rather than an
 * exception. ExpectCleanAccounting reads a parsed report through the operator that fails the test
 * on a missing key.
 */
#include "tests/support/sim.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/process.h"

namespace tuskel {
namespace test {

// Lines without '=' are skipped, and the last of several equal keys wins. A value that does not
// begin with a number makes std::stoull throw.
SimReport SimReport::Parse(const std::string& text) {
  SimReport report;
  for (const std::string& line : SplitLines(text)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) {
      report.values_[line.substr(0, eq)] = std::stoull(line.substr(eq + 1));
    }
  }
  return report;
}

SimReport SimReport::Read(const std::string& path) {
  std::ifstream in(path);
  if (!in) return SimReport();
  return Parse(ReadFileText(path));
}

uint64_t SimReport::operator[](const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) {
    ADD_FAILURE() << "no " << key << " in the simulated runtime's report";
    return UINT64_MAX;
  }
  return it->second;
}

const std::string& TraceLine::operator[](const std::string& key) const {
  // Static, so that the returned reference outlives the call.
  static const std::string kMissing = "<missing>";
  auto it = fields.find(key);
  return it == fields.end() ? kMissing : it->second;
}

// Words after the function that have no '=' are dropped; "f a=1 b=x=y" gives a as "1" and b as
// "x=y".
TraceLine ParseTraceLine(const std::string& text) {
  std::istringstream words(text);
  TraceLine line;
  words >> line.function;
  std::string word;
  while (words >> word) {
    const size_t eq = word.find('=');
    if (eq != std::string::npos) line.fields[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return line;
}

std::string Field(const std::string& line, const std::string& key) {
  // The leading blank makes the whole name match, so "size" does not find "max_size=". The first
  // word of a line is therefore not searched.
  std::string needle = " " + key + "=";
  size_t at = line.find(needle);
  if (at == std::string::npos) return "";
  size_t start = at + needle.size();
  size_t end = line.find(' ', start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Builds a regular expression that must match the whole line: "p=0x.. n=2" becomes "p=0x[0-9a-f]+
// n=2". Only lowercase digits match.
bool LineMatches(const std::string& expected, const std::string& actual) {
  std::string pattern;
  for (size_t i = 0; i < expected.size(); ++i) {
    // Tested before the escaping below, which would turn the two dots into literal ones. The
    // loop's own step passes the fourth character.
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

void ExpectLines(const std::vector<std::string>& expected, const std::vector<std::string>& actual) {
  // Stops here on unequal sizes, so the loop cannot index past the shorter list; the calling test
  // itself carries on.
  ASSERT_EQ(expected.size(), actual.size()) << ::testing::PrintToString(actual);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(LineMatches(expected[i], actual[i]))
        << "line " << i << ": expected '" << expected[i] << "', got '" << actual[i] << "'";
  }
}

// For ops/softmax and a block_dim of 2 the result is 2, 92, 18, 88. A name outside the table makes
// at() throw.
std::vector<uint64_t> StubKernelCounts(const std::string& name, uint64_t block_dim) {
  static const std::map<std::string, std::vector<uint64_t>> kCounts = {
      {"vec_add", {1, 24, 0, 61, 20, 9, 0, 39, 1, 52, 51, 0, 10, 34, 17}},
      {"ops/softmax", {1, 46, 9, 44}},
      {"vector_add", {1, 1, 1, 9, 41, 9, 48, 49, 9, 18, 1, 1, 1, 0, 35}},
  };
  std::vector<uint64_t> counts = kCounts.at(name);
  for (uint64_t& count : counts) count *= block_dim;
  return counts;
}

// The range excludes to: from 0 to 3 gives "030a11". The mask wraps the pattern, so byte 36 is ff
// and byte 37 is 06.
std::string PatternHex(uint32_t from, uint32_t to) {
  std::string hex;
  char digits[3];
  for (uint32_t i = from; i < to; ++i) {
    snprintf(digits, sizeof(digits), "%02x", (i * 7 + 3) & 0xff);
    hex += digits;
  }
  return hex;
}

void ExpectCleanAccounting(const SimReport& report, uint64_t device_outstanding,
                           uint64_t host_max_alive) {
  EXPECT_EQ(report["device_outstanding"], device_outstanding);
  // Checks the reported balance against the separate totals: 5 allocations and 3 frees require 2
  // outstanding.
  EXPECT_EQ(report["device_allocs"] - report["device_frees"], device_outstanding);
  EXPECT_EQ(report["double_frees"], 0u);
  EXPECT_EQ(report["unknown_frees"], 0u);
  EXPECT_EQ(report["invalid_device_accesses"], 0u);
  EXPECT_EQ(report["host_outstanding"], 0u);
  EXPECT_EQ(report["host_double_frees"], 0u);
  EXPECT_LE(report["host_max_alive"], host_max_alive);
}

}  // namespace test
}  // namespace tuskel
