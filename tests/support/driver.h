// Running the scriptable driver application under the preloaded collector over the
// simulated runtime, and reading back what the runtime saw, its accounting and the
// result files.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace launchtest {

constexpr uint64_t kBufferSize = 16777216;

// One line of the runtime's trace: the function, then its key=value fields.
struct TraceLine {
  std::string function;
  std::map<std::string, std::string> fields;
  const std::string& operator[](const std::string& key) const;
};

struct Outcome {
  tuskel::test::RunResult run;
  std::vector<std::string> out;  // the driver's result lines
  std::vector<std::string> log;  // collector messages without their frame
  std::vector<TraceLine> trace;
  std::map<std::string, uint64_t> report;

  std::vector<TraceLine> Calls(const std::string& function) const;
  // Log messages that start with prefix, in order.
  std::vector<std::string> LogStartingWith(const std::string& prefix) const;
};

// The counters the simulated runtime writes at the start of a counter buffer.
struct Counters {
  bool magic_ok = false;
  uint64_t sequence = 0;
  uint64_t kernel = 0;
  uint64_t block_dim = 0;
  uint64_t stream = 0;
};

class Scenario {
 public:
  Scenario();
  const std::string& data_path() const { return data_.path(); }
  // Runs the driver with the commands; extra environment changes win over the defaults
  // (log level 3, data path, trace, report, stand-in rewriter with the POC chain).
  Outcome Drive(const std::vector<std::string>& commands,
                const tuskel::test::EnvChanges& extra = {}) const;

 private:
  tuskel::test::TempDir data_;
  tuskel::test::TempDir work_;
};

// Registers the demo binary as h0 and stub 1 under the name vec_add.
std::vector<std::string> NamedStubs();
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b);

// Names of the result files ("*.bin") in dir, sorted.
std::vector<std::string> ResultFiles(const std::string& dir);
uint64_t FileSize(const std::string& path);
Counters ReadCounters(const std::string& path);
// True when the file holds only zero bytes from offset on.
bool ZeroFrom(const std::string& path, uint64_t offset);

std::string PatternHex(uint32_t from, uint32_t to);  // the driver's argument bytes
uint64_t HexToU64(const std::string& text);          // "0x..." or plain hex
uint64_t LittleEndianHex(const std::string& hex16);  // 8 bytes as 16 hex digits
std::string Address(uint64_t value);                 // as %p prints it
// The accounting of a finished run: nothing freed twice or unknown, no staging block
// left, never more than one alive, and the given number of device buffers outstanding.
void ExpectCleanAccounting(const Outcome& o, uint64_t device_outstanding = 0);
// The driver's lines with every address masked, to compare runs.
std::vector<std::string> Masked(const std::vector<std::string>& lines);

}  // namespace launchtest
