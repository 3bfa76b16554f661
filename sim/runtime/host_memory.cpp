/*
 * Pairs malloc and free with a ledger of live blocks, so that only an address the ledger confirms
 * as live reaches free.
 */
#include "sim/runtime/host_memory.h"

#include <cstdlib>

namespace tuskel {
namespace sim {

void* HostMemory::Allocate(uint64_t size) {
  void* p = malloc(static_cast<size_t>(size));
  if (p == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  ledger_.Add(reinterpret_cast<uintptr_t>(p), size);
  if (ledger_.blocks().size() > max_alive_) max_alive_ = ledger_.blocks().size();
  return p;
}

FreeOutcome HostMemory::Free(uintptr_t addr) {
  uint64_t size = 0;
  FreeOutcome outcome;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Removed before the memory is freed, since malloc may give the same address to another thread
    // at once, whose Add must not meet the old entry.
    outcome = ledger_.Remove(addr, &size);
  }
  if (outcome == FreeOutcome::kFreed) free(reinterpret_cast<void*>(addr));
  return outcome;
}

HostCounts HostMemory::Counts() {
  std::lock_guard<std::mutex> lock(mutex_);
  HostCounts counts;
  counts.ledger = ledger_.counts();
  counts.outstanding = ledger_.blocks().size();
  counts.max_alive = max_alive_;
  return counts;
}

}  // namespace sim
}  // namespace tuskel
