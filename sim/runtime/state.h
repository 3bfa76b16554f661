// The simulated runtime's state, one per process: its configuration from the
// environment, the memory, the registrations, the trace, the injected failures and the
// report. It is never destroyed, so that calls made from other libraries' destructors
// still find it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "sim/runtime/device_memory.h"
#include "sim/runtime/fail_rules.h"
#include "sim/runtime/functions.h"
#include "sim/runtime/host_memory.h"
#include "sim/runtime/registry.h"
#include "sim/runtime/trace.h"

namespace tuskel {
namespace sim {

// What the environment asks for, read at the first call.
struct Config {
  const char* trace_path = nullptr;
  const char* report_path = nullptr;
  const char* fail_rules = nullptr;
  bool reuse_handles = false;
  bool cheap_device = false;
};

class State {
 public:
  explicit State(const Config& config);

  bool Injected(Function f, rtError_t* code) { return fail_rules_.Injected(f, code); }
  // Writes the report file (when one is set) with the counts of every call so far.
  void WriteReport();

  DeviceMemory device;
  HostMemory host;
  Registry registry;
  TraceFile trace;
  // Held for a whole call while tracing.
  std::mutex trace_order;
  // Every launch call takes the next number.
  alignas(64) std::atomic<uint64_t> launches{0};
  std::atomic<bool> exit_reported{false};

 private:
  FailRules fail_rules_;
  std::string report_path_;
  std::mutex report_mutex_;
};

State& GetState();

// Spans one call. While tracing it holds the lock that orders whole calls, so that the
// trace lines come in the order of the calls' effects. Once the exit report has been
// written, a call made later (from another library's destructor) brings the report up
// to date.
class CallGuard {
 public:
  explicit CallGuard(State& s) : state_(s) {
    if (s.trace.on()) lock_ = std::unique_lock<std::mutex>(s.trace_order);
  }
  ~CallGuard() {
    // Pairs with the exit handler, which sets the flag before it takes its snapshot: a
    // call that sees the flag clear finished its accounting before that snapshot.
    if (state_.exit_reported.load()) state_.WriteReport();
  }
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;

 private:
  State& state_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace sim
}  // namespace tuskel
