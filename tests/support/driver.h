// Running the scriptable driver application (or another program of the simulated
// platform) as a real process, under the preloaded collector or without it, and reading
// back what it printed, what the collector logged and what the runtime saw.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/sim.h"

namespace tuskel {
namespace test {

constexpr uint64_t kBufferSize = 16777216;

// The line that the preloaded library's destructor function writes in every process.
constexpr char kUnloadLine[] = "HwCollector is automatically de-initialized in hw_init.cpp:Unload";

enum class Trace { kOff, kOn };

struct DriverOptions {
  // The runtime's trace costs time and serialises its calls: only on request.
  Trace trace = Trace::kOff;
  std::string cwd;                          // empty: this process's
  std::string program = "tuskel-rtdriver";  // a program of the build tree's bin/, or a path
  // Programs that start the program, each handing on to the next (another user's
  // identity, a shell that sets the file-creation mask): the collector's LD_PRELOAD of the
  // environment reaches the program alone, not these.
  std::vector<std::string> launcher;
};

struct DriverRun {
  RunResult result;
  std::vector<std::string> out;    // stdout, the driver's result lines
  std::vector<std::string> log;    // stderr, the collector's frame cut away
  std::vector<std::string> trace;  // the runtime's trace lines (Trace::kOn)
  SimReport report;                // the runtime's report at the program's exit

  std::vector<TraceLine> Calls(const std::string& function) const;
  // The registrations the runtime saw, as "instrumented=I length=L" each.
  std::vector<std::string> Registrations() const;
  // Log messages that start with prefix, in order.
  std::vector<std::string> LogStartingWith(const std::string& prefix) const;
};

// Runs the program with one argument per command in the environment env: CollectorEnv()
// to run it under the collector, PlainEnv() to run it without, each with the test's own
// changes. The runtime's report (and trace) go to files of the run's own unless env
// names them.
DriverRun RunDriver(const std::vector<std::string>& commands, const EnvChanges& env,
                    const DriverOptions& options = {});

// A collector set up to instrument with the stand-in rewriter on the POC chain, at log
// level 3, writing into a data directory of its own; each run is traced.
class Scenario {
 public:
  const std::string& data_path() const { return data_.path(); }
  // Runs the driver with the commands under the collector; extra changes win over the
  // set-up. The run must end with status 0.
  DriverRun Drive(const std::vector<std::string>& commands, const EnvChanges& extra = {}) const;

 private:
  TempDir data_;
};

// The environment of Scenario: the collector preloaded and configured as said there.
EnvChanges InstrumentingEnv(const std::string& data_path);

// Registers the demo binary as h0 and stub 1 under the name vec_add.
std::vector<std::string> NamedStubs();
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b);

// Names of the result files ("*.bin") in dir, sorted.
std::vector<std::string> ResultFiles(const std::string& dir);
uint64_t FileSize(const std::string& path);
// The first `count` 64-bit little-endian words of a file (fewer when it is shorter).
std::vector<uint64_t> ReadWords(const std::string& path, size_t count);
// The file is one whole counter buffer: `counts` from its start, zeros behind them.
void ExpectCounts(const std::string& path, const std::vector<uint64_t>& counts);
// True when the file holds only zero bytes from offset on.
bool ZeroFrom(const std::string& path, uint64_t offset);

uint64_t HexToU64(const std::string& text);          // "0x..." or plain hex
uint64_t LittleEndianHex(const std::string& hex16);  // 8 bytes as 16 hex digits
std::string Address(uint64_t value);                 // as %p prints it
// The lines with every address masked, to compare runs.
std::vector<std::string> Masked(const std::vector<std::string>& lines);

void ExpectCleanAccounting(const DriverRun& run, uint64_t device_outstanding = 0,
                           uint64_t host_max_alive = 1);

}  // namespace test
}  // namespace tuskel
