// The cheap device's blocks: freed device blocks are kept for the next allocation of
// their size, with the offset from which each is known to be zero, so that clearing one
// again costs only the bytes written since. Blocks of the counter buffers' size make no
// system call on the way: free lists per group of threads, and fresh blocks carved from
// address space reserved 4096 blocks at a time, backed only where touched.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace tuskel {
namespace sim {

// The size of a counter buffer; the only size a launch counts into.
constexpr uint64_t kCounterBufferSize = 16777216;

class CheapPool {
 public:
  CheapPool() = default;
  CheapPool(const CheapPool&) = delete;
  CheapPool& operator=(const CheapPool&) = delete;

  // A block of `size` bytes, from the pool or fresh, and the offset from which it is
  // known to be zero; nullptr when the allocator has none.
  void* Take(uint64_t size, uint64_t* clean_from);
  // Keeps a freed block, with its clear state, for the next Take of its size.
  void Give(uintptr_t addr, uint64_t size, uint64_t clean_from);

 private:
  // Free lists of counter-sized blocks, one per group of threads.
  static constexpr size_t kPoolShards = 16;

  struct PooledBlock {
    uintptr_t addr = 0;
    uint64_t clean_from = 0;
  };

  struct alignas(64) PoolShard {
    std::mutex mutex;
    std::vector<PooledBlock> blocks;
    std::atomic<size_t> size{0};  // blocks.size(), readable without the lock
  };

  // Reserved address space handed out by a bump pointer.
  struct Region {
    uintptr_t base = 0;
    std::atomic<uint64_t> next{0};
  };

  void* TakeCounterBlock(uint64_t* clean_from);
  void* Carve();
  static size_t HomePool();
  static bool Pop(PoolShard& pool, PooledBlock* out);

  PoolShard pools_[kPoolShards];
  std::atomic<Region*> region_{nullptr};
  std::mutex region_mutex_;
  // Blocks of other sizes: freed blocks by size.
  std::mutex other_mutex_;
  std::multimap<uint64_t, PooledBlock> other_;
};

}  // namespace sim
}  // namespace tuskel
