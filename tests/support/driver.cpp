#include "tests/support/driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "utils/collector_env.h"

namespace fs = std::filesystem;

namespace tuskel {
namespace test {

// Empty unless the run was traced, since trace is filled only with Trace::kOn.
std::vector<TraceLine> DriverRun::Calls(const std::string& function) const {
  std::vector<TraceLine> lines;
  for (const std::string& text : trace) {
    TraceLine line = ParseTraceLine(text);
    if (line.function == function) lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> DriverRun::Registrations() const {
  std::vector<std::string> lines;
  for (const TraceLine& call : Calls("rtDevBinaryRegister")) {
    lines.push_back("instrumented=" + call["instrumented"] + " length=" + call["length"]);
  }
  return lines;
}

std::vector<std::string> DriverRun::LogStartingWith(const std::string& prefix) const {
  std::vector<std::string> lines;
  for (const std::string& line : log) {
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  }
  return lines;
}

DriverRun RunDriver(const std::vector<std::string>& commands, const EnvChanges& env,
                    const DriverOptions& options) {
  TempDir files;
  EnvChanges child = env;
  // Returns the path that the child will use for variable. A value from the caller is kept; a
  // variable that is absent, or present without a value, is pointed at a file in files.
  auto own_file = [&](const char* variable, const std::string& name) {
    auto given = child.find(variable);
    if (given != child.end() && given->second) return *given->second;
    child[variable] = files.path() + "/" + name;
    return files.path() + "/" + name;
  };
  const std::string report = own_file(kSimReport, "report");
  // With tracing off the variable stays as the caller had it, and a trace written there is not
  // read back.
  const std::string trace = options.trace == Trace::kOn ? own_file(kSimTrace, "trace") : "";
  // A file of an earlier run must not be read as this run's.
  fs::remove(report);
  if (!trace.empty()) fs::remove(trace);

  const std::string& program = options.program;
  std::vector<std::string> argv = options.launcher;
  // The preload moves from the environment into an env command behind the launchers, so argv
  // becomes launcher, env, LD_PRELOAD=..., program, commands. Without launchers it stays in the
  // environment.
  if (!argv.empty()) {
    auto preload = child.find("LD_PRELOAD");
    if (preload != child.end() && preload->second) {
      argv.insert(argv.end(), {"env", "LD_PRELOAD=" + *preload->second});
      preload->second = std::nullopt;
    }
  }
  argv.push_back(program.find('/') == std::string::npos ? BinPath(program) : program);
  argv.insert(argv.end(), commands.begin(), commands.end());
  DriverRun run;
  run.result = Run(argv, {child, options.cwd, ""});
  run.out = SplitLines(run.result.out);
  run.log = LogMessages(run.result.err);
  if (!trace.empty()) run.trace = SplitLines(ReadFileText(trace));
  run.report = SimReport::Read(report);
  return run;
}

EnvChanges InstrumentingEnv(const std::string& data_path) {
  return With(CollectorEnv(), {{env::kLogLevel, "3"},
                               {env::kDataPath, data_path},
                               {env::kBoltPath, StandInDir() + "/llvm-bolt"},
                               {env::kToolType, env::kToolPoc}});
}

DriverRun Scenario::Drive(const std::vector<std::string>& commands, const EnvChanges& extra) const {
  DriverOptions traced;
  traced.trace = Trace::kOn;
  DriverRun o = RunDriver(commands, With(InstrumentingEnv(data_.path()), extra), traced);
  // EXPECT rather than ASSERT, so a failed run is reported and still returned to the caller.
  EXPECT_TRUE(o.result.Exited(0)) << "exit " << o.result.exit_code << " signal "
                                  << o.result.term_signal << "\n"
                                  << o.result.err.substr(0, 4000);
  return o;
}

std::vector<std::string> NamedStubs() {
  return {"register dev " + DemoKernels(), "fnreg h0 1 vec_add"};
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::string> ResultFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // The length test leaves out a file named just ".bin".
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".bin") == 0) names.push_back(name);
  }
  // directory_iterator gives no fixed order, so sorting makes the list comparable.
  std::sort(names.begin(), names.end());
  return names;
}

uint64_t FileSize(const std::string& path) { return fs::file_size(path); }

// A trailing piece shorter than 8 bytes is dropped: 20 bytes give two words. Byte 7 is shifted in
// first, so 01 02 and six zero bytes give 0x0201, whatever the host's byte order.
std::vector<uint64_t> ReadWords(const std::string& path, size_t count) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint64_t> words;
  unsigned char bytes[8];
  while (words.size() < count && in.read(reinterpret_cast<char*>(bytes), sizeof(bytes))) {
    uint64_t word = 0;
    for (int b = 7; b >= 0; --b) word = (word << 8) | bytes[b];
    words.push_back(word);
  }
  return words;
}

void ExpectCounts(const std::string& path, const std::vector<uint64_t>& counts) {
  SCOPED_TRACE(path);
  // Stops here for a missing file, because file_size would throw.
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(FileSize(path), kBufferSize);
  EXPECT_EQ(ReadWords(path, counts.size()), counts);
  EXPECT_TRUE(ZeroFrom(path, 8 * counts.size()));
}

bool ZeroFrom(const std::string& path, uint64_t offset) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::vector<char> chunk(1 << 20);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // The last read usually comes up short and puts the stream in a failed state, but gcount still
    // tells how many bytes arrived, and they are checked before the loop ends.
    const std::streamsize n = in.gcount();
    for (std::streamsize i = 0; i < n; ++i) {
      if (chunk[static_cast<size_t>(i)] != 0) return false;
    }
  }
  return true;
}

uint64_t HexToU64(const std::string& text) { return std::stoull(text, nullptr, 16); }

// Characters 2b and 2b+1 hold byte b, so "0100000000000000" gives 1.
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

// The pattern takes lowercase hex digits only, as in "at 0x7f3a", which becomes "at 0x?".
std::vector<std::string> Masked(const std::vector<std::string>& lines) {
  static const std::regex kAddress("0x[0-9a-f]+");
  std::vector<std::string> masked;
  for (const std::string& line : lines) masked.push_back(std::regex_replace(line, kAddress, "0x?"));
  return masked;
}

void ExpectCleanAccounting(const DriverRun& run, uint64_t device_outstanding,
                           uint64_t host_max_alive) {
  ExpectCleanAccounting(run.report, device_outstanding, host_max_alive);
}

}  // namespace test
}  // namespace tuskel
