// What the simulated device platform tells a test: the runtime's report and trace, the
// counters its launches write, and the driver application's argument bytes and lines.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/runtime/sim_env.h"

namespace tuskel {
namespace test {

// The simulated runtime's controls (sim/README.md), named where the runtime reads them.
using sim::kInstrumentedTrailer;
using sim::kSimCheapDevice;
using sim::kSimFail;
using sim::kSimReport;
using sim::kSimReuseHandles;
using sim::kSimTrace;

// The runtime's report: one key=value line per count, written when it is unloaded.
class SimReport {
 public:
  static SimReport Parse(const std::string& text);
  // The report in the file, or an empty one when there is no file.
  static SimReport Read(const std::string& path);

  bool empty() const { return values_.empty(); }
  bool Has(const std::string& key) const { return values_.count(key) > 0; }
  // The count of key. A key the report lacks fails the calling test and reads as
  // UINT64_MAX, so that no comparison with an expected count passes for a missing report.
  uint64_t operator[](const std::string& key) const;
  const std::map<std::string, uint64_t>& values() const { return values_; }

 private:
  std::map<std::string, uint64_t> values_;
};

// One line of the runtime's trace: the function, then its key=value fields.
struct TraceLine {
  std::string function;
  std::map<std::string, std::string> fields;
  // The field's value, or "<missing>".
  const std::string& operator[](const std::string& key) const;
};

TraceLine ParseTraceLine(const std::string& text);

// The value of `key=` in a line of blank-separated fields, or "" when absent.
std::string Field(const std::string& line, const std::string& key);

// An expected line where "0x.." stands for any hexadecimal pointer value.
bool LineMatches(const std::string& expected, const std::string& actual);
void ExpectLines(const std::vector<std::string>& expected, const std::vector<std::string>& actual);

// The basic-block counts that one launch with this blockDim of a stub registered under
// this name (vec_add, ops/softmax, or the demo's vector_add) writes from an instrumented
// binary: a stub kernel's block structure follows from its name alone, and every count is
// a multiple of the blockDim, the entry block's count the blockDim itself.
std::vector<uint64_t> StubKernelCounts(const std::string& name, uint64_t block_dim = 1);

// A simulated kernel has at most this many basic blocks, so a launch writes no counter
// from this byte of its buffer on.
constexpr uint64_t kCountersEnd = 8 * 32;

// The driver's argument block bytes from..to as hex: byte i is (i * 7 + 3) & 0xff.
std::string PatternHex(uint32_t from, uint32_t to);

// The accounting of a finished run: nothing freed twice or unknown, no memory range
// outside a live block, no staging block left, never more alive at once than
// `host_max_alive` (one per thread that synchronises), and the given number of device
// buffers outstanding.
void ExpectCleanAccounting(const SimReport& report, uint64_t device_outstanding = 0,
                           uint64_t host_max_alive = 1);

}  // namespace test
}  // namespace tuskel
