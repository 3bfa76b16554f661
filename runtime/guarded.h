// The entry points' guard around each collector step: no exception from collector work
// crosses into the application, and a failure is reported with a WARNING naming the step
// given up (runtime/hw_runtime.cpp).
#pragma once

#include <exception>

#include "collector/hw_collector.h"
#include "collector/log.h"
#include "utils/check.h"

namespace tuskel {
namespace entry {

// Never null: get() makes the collector or throws. Only inside a guarded step.
inline HwCollector* TheCollector() { return HwCollector::get(); }

// The collector that a guarded step of the same call has made: only returns it, so it
// neither creates one nor throws.
inline HwCollector* ExistingCollector() {
  HwCollector* const existing = HwCollector::existing();
  TUSKEL_ASSERT(existing != nullptr);
  return existing;
}

// Runs one collector step; an exception it raises is reported and swallowed. Returns
// whether the step completed. The unwinding of a thread that is being cancelled or
// calls pthread_exit must go on: swallowing it would abort the whole process. Such an
// unwinding carries no C++ exception object (nor does any exception of another
// language), so it is told apart by the empty current exception and not caught by a
// reference, which would be bound to no object.
template <typename Step>
bool Guarded(const char* entry, const char* step_name, Step step) {
  try {
    step();
    return true;
  } catch (const std::exception& error) {
    LOG_WARNING("Collector error in %s, %s given up: %s\n", entry, step_name, error.what());
  } catch (...) {
    if (!std::current_exception()) throw;
    LOG_WARNING("Collector error in %s, %s given up: %s\n", entry, step_name, "unknown exception");
  }
  return false;
}

}  // namespace entry
}  // namespace tuskel
