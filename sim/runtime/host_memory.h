// Host memory of rtMallocHost: blocks of the C allocator, accounted under one lock.
#pragma once

#include <cstdint>
#include <mutex>

#include "sim/runtime/block_ledger.h"

namespace tuskel {
namespace sim {

struct HostCounts {
  LedgerCounts ledger;
  uint64_t outstanding = 0;
  uint64_t max_alive = 0;  // the most blocks alive at once
};

class HostMemory {
 public:
  // A new live block, or nullptr when the allocator has none.
  void* Allocate(uint64_t size);
  // Releases a live block to the C allocator.
  FreeOutcome Free(uintptr_t addr);
  HostCounts Counts();

 private:
  std::mutex mutex_;
  BlockLedger<uint64_t> ledger_;  // address -> size
  uint64_t max_alive_ = 0;
};

}  // namespace sim
}  // namespace tuskel
