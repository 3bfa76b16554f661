// The library's destructor function: runs when the library is unloaded or the process
// ends, and deletes the collector.
#include <cstdio>

#include "collector/hw_collector.h"
#include "collector/log.h"

namespace {

__attribute__((destructor)) void Unload() {
  HwCollector* existing = __atomic_load_n(&collector, __ATOMIC_ACQUIRE);
  if (existing != nullptr) delete existing;
  __atomic_store_n(&collector, static_cast<HwCollector*>(nullptr), __ATOMIC_RELEASE);
  fprintf(stderr, "HwCollector is automatically de-initialized in %s:%s\n",
          tuskel::log::Basename(__FILE__), __func__);
}

}  // namespace
