#include "tests/support/driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;
using tuskel::test::EnvChanges;

namespace launchtest {

const std::string& TraceLine::operator[](const std::string& key) const {
  static const std::string kMissing = "<missing>";
  auto it = fields.find(key);
  return it == fields.end() ? kMissing : it->second;
}

std::vector<TraceLine> Outcome::Calls(const std::string& function) const {
  std::vector<TraceLine> lines;
  for (const TraceLine& line : trace) {
    if (line.function == function) lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> Outcome::LogStartingWith(const std::string& prefix) const {
  std::vector<std::string> lines;
  for (const std::string& line : log) {
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  }
  return lines;
}

Scenario::Scenario() = default;

Outcome Scenario::Drive(const std::vector<std::string>& commands, const EnvChanges& extra) const {
  const std::string trace = work_.path() + "/trace";
  const std::string report = work_.path() + "/report";
  fs::remove(trace);
  fs::remove(report);
  EnvChanges env = tuskel::test::CollectorEnv();
  env["TUSKEL_LOG_LEVEL"] = "3";
  env["TUSKEL_DATA_PATH"] = data_.path();
  env["TUSKEL_BOLT_PATH"] = tuskel::test::StandInDir() + "/llvm-bolt";
  env["TUSKEL_TOOL_TYPE"] = "poc";
  env["TUSKEL_SIM_TRACE"] = trace;
  env["TUSKEL_SIM_REPORT"] = report;
  for (const auto& [key, value] : extra) env[key] = value;

  std::vector<std::string> argv = {tuskel::test::BinPath("tuskel-rtdriver")};
  argv.insert(argv.end(), commands.begin(), commands.end());
  Outcome o;
  o.run = tuskel::test::Run(argv, {env, "", ""});
  EXPECT_TRUE(o.run.Exited(0)) << "exit " << o.run.exit_code << " signal " << o.run.term_signal
                               << "\n"
                               << o.run.err.substr(0, 4000);
  o.out = tuskel::test::SplitLines(o.run.out);
  o.log = tuskel::test::LogMessages(o.run.err);
  if (fs::exists(trace)) {
    for (const std::string& text : tuskel::test::SplitLines(tuskel::test::ReadFileText(trace))) {
      std::istringstream words(text);
      TraceLine line;
      words >> line.function;
      std::string word;
      while (words >> word) {
        const size_t eq = word.find('=');
        if (eq != std::string::npos) line.fields[word.substr(0, eq)] = word.substr(eq + 1);
      }
      o.trace.push_back(line);
    }
  }
  if (fs::exists(report)) {
    for (const std::string& text : tuskel::test::SplitLines(tuskel::test::ReadFileText(report))) {
      const size_t eq = text.find('=');
      if (eq != std::string::npos) {
        o.report[text.substr(0, eq)] = std::stoull(text.substr(eq + 1));
      }
    }
  }
  return o;
}

std::vector<std::string> NamedStubs() {
  return {"register dev " + tuskel::test::DemoKernels(), "fnreg h0 1 vec_add"};
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::string> ResultFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".bin") == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

uint64_t FileSize(const std::string& path) { return fs::file_size(path); }

Counters ReadCounters(const std::string& path) {
  Counters c;
  std::ifstream in(path, std::ios::binary);
  unsigned char head[40] = {};
  in.read(reinterpret_cast<char*>(head), sizeof(head));
  if (!in) return c;
  c.magic_ok = std::string(reinterpret_cast<char*>(head), 8) == "SIMCNTR1";
  uint64_t words[4] = {};
  for (int w = 0; w < 4; ++w) {
    for (int b = 7; b >= 0; --b) words[w] = (words[w] << 8) | head[8 + 8 * w + b];
  }
  c.sequence = words[0];
  c.kernel = words[1];
  c.block_dim = words[2];
  c.stream = words[3];
  return c;
}

bool ZeroFrom(const std::string& path, uint64_t offset) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::vector<char> chunk(1 << 20);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const std::streamsize n = in.gcount();
    for (std::streamsize i = 0; i < n; ++i) {
      if (chunk[static_cast<size_t>(i)] != 0) return false;
    }
  }
  return true;
}

std::string PatternHex(uint32_t from, uint32_t to) {
  std::string hex;
  char digits[3];
  for (uint32_t i = from; i < to; ++i) {
    snprintf(digits, sizeof(digits), "%02x", (i * 7 + 3) & 0xff);
    hex += digits;
  }
  return hex;
}

uint64_t HexToU64(const std::string& text) { return std::stoull(text, nullptr, 16); }

uint64_t LittleEndianHex(const std::string& hex16) {
  uint64_t value = 0;
  for (int b = 7; b >= 0; --b) {
    value = (value << 8) | std::stoull(hex16.substr(static_cast<size_t>(2 * b), 2), nullptr, 16);
  }
  return value;
}

std::string Address(uint64_t value) {
  char text[32];
  snprintf(text, sizeof(text), "%p", reinterpret_cast<void*>(static_cast<uintptr_t>(value)));
  return text;
}

void ExpectCleanAccounting(const Outcome& o, uint64_t device_outstanding) {
  auto value = [&o](const std::string& key) {
    auto it = o.report.find(key);
    EXPECT_NE(it, o.report.end()) << "no " << key << " in the runtime's report";
    return it == o.report.end() ? UINT64_MAX : it->second;
  };
  EXPECT_EQ(value("device_outstanding"), device_outstanding);
  EXPECT_EQ(value("device_allocs") - value("device_frees"), device_outstanding);
  EXPECT_EQ(value("double_frees"), 0u);
  EXPECT_EQ(value("unknown_frees"), 0u);
  EXPECT_EQ(value("invalid_device_accesses"), 0u);
  EXPECT_EQ(value("host_outstanding"), 0u);
  EXPECT_EQ(value("host_double_frees"), 0u);
  EXPECT_LE(value("host_max_alive"), 1u);
}

std::vector<std::string> Masked(const std::vector<std::string>& lines) {
  static const std::regex kAddress("0x[0-9a-f]+");
  std::vector<std::string> masked;
  for (const std::string& line : lines) masked.push_back(std::regex_replace(line, kAddress, "0x?"));
  return masked;
}

}  // namespace launchtest
