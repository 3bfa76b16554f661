#include "sim/runtime/cheap_pool.h"

#include <sys/mman.h>

#include <cstdlib>

namespace tuskel {
namespace sim {
namespace {

// A free list longer than this gives blocks to other threads before new ones are carved.
constexpr size_t kPoolStealAbove = 64;
// Address space reserved at a time for counter-sized blocks (4096 of them); pages are
// backed only when touched.
constexpr uint64_t kRegionSize = uint64_t{4096} * kCounterBufferSize;

}  // namespace

void* CheapPool::Take(uint64_t size, uint64_t* clean_from) {
  if (size == kCounterBufferSize) {
    void* p = TakeCounterBlock(clean_from);
    if (p != nullptr) return p;
  } else {
    std::lock_guard<std::mutex> lock(other_mutex_);
    auto it = other_.find(size);
    if (it != other_.end()) {
      *clean_from = it->second.clean_from;
      void* p = reinterpret_cast<void*>(it->second.addr);
      other_.erase(it);
      return p;
    }
  }
  *clean_from = 0;
  return calloc(1, static_cast<size_t>(size));
}

void CheapPool::Give(uintptr_t addr, uint64_t size, uint64_t clean_from) {
  if (size != kCounterBufferSize) {
    std::lock_guard<std::mutex> lock(other_mutex_);
    other_.emplace(size, PooledBlock{addr, clean_from});
    return;
  }
  PoolShard& pool = pools_[HomePool()];
  std::lock_guard<std::mutex> lock(pool.mutex);
  pool.blocks.push_back(PooledBlock{addr, clean_from});
  pool.size.store(pool.blocks.size(), std::memory_order_relaxed);
}

// From the calling thread's free list, a long list of another thread, or fresh reserved
// space, in this order; nullptr if none is left.
void* CheapPool::TakeCounterBlock(uint64_t* clean_from) {
  const size_t home = HomePool();
  PooledBlock block;
  if (Pop(pools_[home], &block)) {
    *clean_from = block.clean_from;
    return reinterpret_cast<void*>(block.addr);
  }
  for (size_t i = 1; i < kPoolShards; ++i) {
    PoolShard& other = pools_[(home + i) % kPoolShards];
    if (other.size.load(std::memory_order_relaxed) > kPoolStealAbove && Pop(other, &block)) {
      *clean_from = block.clean_from;
      return reinterpret_cast<void*>(block.addr);
    }
  }
  *clean_from = 0;  // untouched reserved pages read as zero
  void* p = Carve();
  // Back the first page now, as a fresh allocation of the C allocator does when it
  // writes its chunk header: the launch that writes the counters then finds it mapped.
  if (p != nullptr) *static_cast<volatile unsigned char*>(p) = 0;
  return p;
}

// A counter-sized piece of reserved address space; a new region is reserved (the only
// system call) once every 4096 blocks.
void* CheapPool::Carve() {
  for (;;) {
    Region* region = region_.load(std::memory_order_acquire);
    if (region != nullptr) {
      uint64_t offset = region->next.fetch_add(kCounterBufferSize, std::memory_order_relaxed);
      if (offset + kCounterBufferSize <= kRegionSize) {
        return reinterpret_cast<void*>(region->base + offset);
      }
    }
    std::lock_guard<std::mutex> lock(region_mutex_);
    if (region_.load(std::memory_order_relaxed) != region) continue;  // replaced meanwhile
    void* base = mmap(nullptr, static_cast<size_t>(kRegionSize), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    Region* fresh = new Region();
    fresh->base = reinterpret_cast<uintptr_t>(base);
    region_.store(fresh, std::memory_order_release);  // the old one is kept, used up
  }
}

size_t CheapPool::HomePool() {
  static std::atomic<size_t> next_thread{0};
  thread_local size_t home = next_thread.fetch_add(1, std::memory_order_relaxed) % kPoolShards;
  return home;
}

bool CheapPool::Pop(PoolShard& pool, PooledBlock* out) {
  std::lock_guard<std::mutex> lock(pool.mutex);
  if (pool.blocks.empty()) return false;
  *out = pool.blocks.back();
  pool.blocks.pop_back();
  pool.size.store(pool.blocks.size(), std::memory_order_relaxed);
  return true;
}

}  // namespace sim
}  // namespace tuskel
