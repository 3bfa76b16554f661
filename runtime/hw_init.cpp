// The library's constructor and destructor functions. The constructor runs when the
// library is loaded, ahead of the application's own code, and installs the fork handlers.
// The destructor runs when the library is unloaded or the process ends. It closes the
// collector to further use and deletes it, or, while other threads are still inside it,
// leaves that to the last of them; it never waits for them.
#include <cstdio>

#include "collector/hw_collector.h"
#include "collector/log.h"

namespace {

__attribute__((constructor)) void Load() { HwCollector::InstallForkHandlers(); }

__attribute__((destructor)) void Unload() {
  HwCollector::Close();
  const tuskel::log::PipeSignalHeld held;
  fprintf(stderr, "HwCollector is automatically de-initialized in %s:%s\n",
          tuskel::log::Basename(__FILE__), __func__);
}

}  // namespace
