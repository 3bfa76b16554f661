#include "sim/runtime/state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/runtime/sim_env.h"

namespace tuskel {
namespace sim {
namespace {

bool IsOne(const char* variable) {
  const char* value = getenv(variable);
  return value != nullptr && strcmp(value, "1") == 0;
}

Config ReadConfig() {
  Config config;
  config.trace_path = getenv(kSimTrace);
  config.report_path = getenv(kSimReport);
  config.fail_rules = getenv(kSimFail);
  config.reuse_handles = IsOne(kSimReuseHandles);
  config.cheap_device = IsOne(kSimCheapDevice);
  return config;
}

// Written when the library is unloaded or the process exits.
__attribute__((destructor)) void WriteReportAtExit() {
  State& s = GetState();
  std::unique_lock<std::mutex> lock;
  if (s.trace.on()) lock = std::unique_lock<std::mutex>(s.trace_order);
  s.exit_reported.store(true);
  s.WriteReport();
}

}  // namespace

State::State(const Config& config) : device(config.cheap_device), registry(config.reuse_handles) {
  trace.Open(config.trace_path);
  if (config.report_path != nullptr) report_path_ = config.report_path;
  if (config.fail_rules != nullptr) fail_rules_.Parse(config.fail_rules);
}

State& GetState() {
  // Deliberately never destroyed: the report is written by the destructor function above
  // and late callers must still find a working state.
  static State* state = new State(ReadConfig());
  return *state;
}

void State::WriteReport() {
  if (report_path_.empty()) return;
  std::lock_guard<std::mutex> report_lock(report_mutex_);
  const DeviceCounts d = device.Counts();
  const HostCounts h = host.Counts();
  const RegistryCounts r = registry.Counts();
  const struct {
    const char* key;
    uint64_t value;
  } lines[] = {
      {"device_allocs", d.ledger.allocs},
      {"device_frees", d.ledger.frees},
      {"device_outstanding", d.outstanding},
      {"device_outstanding_bytes", d.outstanding_bytes},
      {"double_frees", d.ledger.double_frees},
      {"unknown_frees", d.ledger.unknown_frees},
      {"invalid_device_accesses", d.invalid_accesses},
      {"host_allocs", h.ledger.allocs},
      {"host_frees", h.ledger.frees},
      {"host_outstanding", h.outstanding},
      {"host_max_alive", h.max_alive},
      {"host_double_frees", h.ledger.double_frees},
      {"host_unknown_frees", h.ledger.unknown_frees},
      {"launches", launches.load()},
      {"counter_launches", d.counter_launches},
      {"registrations", r.registrations},
      {"unregistrations", r.unregistrations},
      {"binaries_outstanding", r.outstanding},
      {"changed_binaries", r.changed_binaries},
      {"counter_buffers_max_alive", d.counter_buffers_max_alive},
  };
  // Written beside the report and renamed over it: a later call may rewrite the report
  // while the process ends, and a rewrite cut off there must leave the last whole one. With
  // one write(2) and no stdio stream, which the process's end flushes and closes under the
  // feet of a thread still writing one.
  std::string text;
  for (const auto& line : lines) {
    char formatted[96];
    snprintf(formatted, sizeof(formatted), "%s=%" PRIu64 "\n", line.key, line.value);
    text += formatted;
  }
  const std::string partial = report_path_ + ".partial";
  const int out = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return;
  const bool whole = write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (close(out) == 0 && whole) rename(partial.c_str(), report_path_.c_str());
}

}  // namespace sim
}  // namespace tuskel
