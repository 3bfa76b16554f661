// Device memory: blocks from the host heap (or the cheap device's pool), accounted in
// shards chosen by a hash of the block's address, each with its own lock, so that calls
// of different threads run side by side. Fills and copies are left to the caller,
// outside every lock; this class decides whether a range is valid and, in the cheap
// mode, how much of a fill is needed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "sim/runtime/block_ledger.h"
#include "sim/runtime/cheap_pool.h"

namespace tuskel {
namespace sim {

struct DeviceBlock {
  uint64_t size = 0;
  // Bytes from here to the end are known to be zero; only tracked in the cheap mode,
  // where clearing skips what is known to be clear already.
  uint64_t clean_from = 0;
};

struct DeviceCounts {
  LedgerCounts ledger;
  uint64_t counter_launches = 0;
  uint64_t outstanding = 0;
  uint64_t outstanding_bytes = 0;
  uint64_t invalid_accesses = 0;
  uint64_t counter_buffers_max_alive = 0;  // the most counter-buffer-sized blocks live at once
};

class DeviceMemory {
 public:
  explicit DeviceMemory(bool cheap) : cheap_(cheap) {}
  DeviceMemory(const DeviceMemory&) = delete;
  DeviceMemory& operator=(const DeviceMemory&) = delete;

  bool cheap() const { return cheap_; }

  // rtMalloc: a new live block of `size` bytes, or nullptr when the allocator has none.
  // Fresh memory is not zero (except in the cheap mode): a missing clear shows.
  void* Allocate(uint64_t size);
  // rtFree: releases a live block (to the pool in the cheap mode).
  FreeOutcome Free(uintptr_t addr);

  // rtMemset of [p, p + count) with `byte`: false when the range lies outside every live
  // block (counted as an invalid access); otherwise *fill is how many bytes from p must
  // be written.
  bool PlanFill(const void* p, uint64_t count, int byte, uint64_t* fill);
  // rtMemcpy's ranges: false when outside every live block (counted as invalid). A read
  // sets *written to how many bytes from p may be non-zero: count, or in the cheap mode
  // only those before the part known to be clear.
  bool CheckRead(const void* p, uint64_t count, uint64_t* written);
  bool CheckWrite(const void* p, uint64_t count);
  void CountInvalidAccess() { invalid_accesses_.fetch_add(1, std::memory_order_relaxed); }

  // True when addr is the start of a live block of a counter buffer's size.
  bool IsCounterBuffer(uintptr_t addr);
  // Accounts the counters a launch is about to add into a buffer; false when the buffer
  // went meanwhile.
  bool AccountCounters(uintptr_t buffer);

  DeviceCounts Counts();

 private:
  // Device blocks are accounted in this many shards, chosen by a hash of the address.
  static constexpr size_t kShards = 256;

  // The live blocks whose address hashes here, with their own counts.
  struct alignas(64) Shard {
    std::mutex mutex;
    BlockLedger<DeviceBlock> ledger;
    uint64_t counter_launches = 0;
  };

  Shard& ShardOf(uintptr_t addr) {
    // Blocks are page-aligned or nearly so: mix the bits above the page offset.
    uint64_t h = static_cast<uint64_t>(addr >> 12) * 0x9e3779b97f4a7c15ULL;
    return shards_[h >> 56];
  }
  template <typename Use>
  bool WithRange(const void* p, uint64_t count, Use&& use);

  const bool cheap_;
  Shard shards_[kShards];
  CheapPool pool_;
  std::atomic<uint64_t> invalid_accesses_{0};
  // Live blocks of a counter buffer's size, and the most of them at once.
  std::atomic<uint64_t> counter_buffers_alive_{0};
  std::atomic<uint64_t> counter_buffers_max_alive_{0};
};

}  // namespace sim
}  // namespace tuskel
