/*
 * Hands out device blocks, records each one in the shard its start address hashes to, and answers
 * range questions about them. Allocate and Free move a block between the allocator and its shard's
 * ledger, while PlanFill, CheckRead and CheckWrite go through WithRange, which finds the block and
 * runs their lambda under that shard's lock. The lambdas share one piece of state per block,
 * clean_from, which writes raise and zero fills lower. A shard's lock guards its ledger and launch
 * count; the totals for invalid accesses and counter buffers are atomics.
 */
#include "sim/runtime/device_memory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "sim/runtime/kernel.h"

namespace tuskel {
namespace sim {
namespace {

// Not zero, so a counter word that was not cleared starts at 0xa5a5a5a5a5a5a5a5 and spoils the
// sums added to it.
constexpr unsigned char kFreshDevicePattern = 0xa5;

}  // namespace

void* DeviceMemory::Allocate(uint64_t size) {
  // The new block and the offset from which it is known to be zero, taking no lock but
  // a free list's.
  uint64_t clean_from = size;
  void* p = nullptr;
  if (cheap_) {
    p = pool_.Take(size, &clean_from);
  } else {
    p = malloc(static_cast<size_t>(size));
    if (p != nullptr) memset(p, kFreshDevicePattern, static_cast<size_t>(size));
  }
  if (p == nullptr) return nullptr;
  const uintptr_t addr = reinterpret_cast<uintptr_t>(p);
  {
    Shard& shard = ShardOf(addr);
    std::lock_guard<std::mutex> lock(shard.mutex);
    shard.ledger.Add(addr, DeviceBlock{size, clean_from});
  }
  if (size == kCounterBufferSize) {
    // Raises the maximum without a lock: a failed exchange reloads most, so with alive at 3 and
    // another thread having stored 4, the loop ends and 4 stays.
    const uint64_t alive = counter_buffers_alive_.fetch_add(1) + 1;
    uint64_t most = counter_buffers_max_alive_.load();
    while (alive > most && !counter_buffers_max_alive_.compare_exchange_weak(most, alive)) {
    }
  }
  return p;
}

FreeOutcome DeviceMemory::Free(uintptr_t addr) {
  DeviceBlock released;
  FreeOutcome outcome;
  {
    Shard& shard = ShardOf(addr);
    std::lock_guard<std::mutex> lock(shard.mutex);
    // The entry goes before the memory does. In the other order another thread could be given the
    // same address and add it while the old entry was still there.
    outcome = shard.ledger.Remove(addr, &released);
  }
  if (outcome != FreeOutcome::kFreed) return outcome;
  if (released.size == kCounterBufferSize) counter_buffers_alive_.fetch_sub(1);
  if (cheap_) {
    pool_.Give(addr, released.size, released.clean_from);
  } else {
    free(reinterpret_cast<void*>(addr));
  }
  return outcome;
}

bool DeviceMemory::PlanFill(const void* p, uint64_t count, int byte, uint64_t* fill) {
  *fill = 0;
  const bool valid = WithRange(p, count, [&](uintptr_t base, DeviceBlock& block) {
    uint64_t offset = reinterpret_cast<uintptr_t>(p) - base;
    uint64_t end = offset + count;
    // With clean_from at 300, zeroing 1000 bytes from offset 100 needs only 200 written, and
    // clean_from drops to 100. Zeroing 100 bytes from there ends at 200, short of 300, so it is
    // written in full and clean_from stays: bytes 200 to 299 may still be non-zero.
    if (cheap_ && byte == 0 && end >= block.clean_from) {
      // Only the part not known to be clear needs writing.
      if (offset < block.clean_from) {
        *fill = block.clean_from - offset;
        // Recorded ahead of the write itself, so it holds only once the caller has written *fill
        // zeros from p.
        block.clean_from = offset;
      }
    } else {
      *fill = count;
      if (byte != 0 && end > block.clean_from) block.clean_from = end;
    }
  });
  if (!valid) CountInvalidAccess();
  return valid;
}

bool DeviceMemory::CheckRead(const void* p, uint64_t count, uint64_t* written) {
  *written = count;
  const bool valid = WithRange(p, count, [&](uintptr_t base, DeviceBlock& block) {
    const uint64_t offset = reinterpret_cast<uintptr_t>(p) - base;
    // With clean_from at 100, reading 200 bytes from offset 40 gives 60.
    if (cheap_)
      *written = offset >= block.clean_from ? 0 : std::min(count, block.clean_from - offset);
  });
  if (!valid) CountInvalidAccess();
  return valid;
}

bool DeviceMemory::CheckWrite(const void* p, uint64_t count) {
  const bool valid = WithRange(p, count, [&](uintptr_t base, DeviceBlock& block) {
    uint64_t end = reinterpret_cast<uintptr_t>(p) - base + count;
    // One offset describes the whole block, so a write of 100 bytes at offset 1000 of a clear
    // block moves it to 1100, and the untouched bytes before the write count as written too.
    if (end > block.clean_from) block.clean_from = end;
  });
  if (!valid) CountInvalidAccess();
  return valid;
}

bool DeviceMemory::IsCounterBuffer(uintptr_t addr) {
  Shard& shard = ShardOf(addr);
  std::lock_guard<std::mutex> lock(shard.mutex);
  auto it = shard.ledger.blocks().find(addr);
  return it != shard.ledger.blocks().end() && it->second.size == kCounterBufferSize;
}

bool DeviceMemory::AccountCounters(uintptr_t buffer) {
  Shard& shard = ShardOf(buffer);
  std::lock_guard<std::mutex> lock(shard.mutex);
  auto it = shard.ledger.blocks().find(buffer);
  if (it == shard.ledger.blocks().end()) return false;
  // Covers the largest launch, 32 counters of 8 bytes, so a later zero fill does not skip words
  // that AddCounters writes.
  if (it->second.clean_from < kCounterBytes) it->second.clean_from = kCounterBytes;
  ++shard.counter_launches;
  return true;
}

DeviceCounts DeviceMemory::Counts() {
  DeviceCounts counts;
  for (Shard& shard : shards_) {
    // Shards are locked one after another, so totals taken while other threads allocate or free
    // are not a snapshot of one moment.
    std::lock_guard<std::mutex> lock(shard.mutex);
    const LedgerCounts& ledger = shard.ledger.counts();
    counts.ledger.allocs += ledger.allocs;
    counts.ledger.frees += ledger.frees;
    counts.ledger.double_frees += ledger.double_frees;
    counts.ledger.unknown_frees += ledger.unknown_frees;
    counts.counter_launches += shard.counter_launches;
    counts.outstanding += shard.ledger.blocks().size();
    for (const auto& entry : shard.ledger.blocks()) counts.outstanding_bytes += entry.second.size;
  }
  counts.invalid_accesses = invalid_accesses_.load();
  counts.counter_buffers_max_alive = counter_buffers_max_alive_.load();
  return counts;
}

// Finds the live block that holds [p, p + count) and calls use(base, block) with its
// shard locked; answers false when there is none. A range that starts at a block's start
// (the usual case) is one search in one shard; any other is looked up in every shard,
// since blocks are sharded by their start address.
template <typename Use>
bool DeviceMemory::WithRange(const void* p, uint64_t count, Use&& use) {
  const uintptr_t addr = reinterpret_cast<uintptr_t>(p);
  {
    Shard& shard = ShardOf(addr);
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto it = shard.ledger.blocks().find(addr);
    if (it != shard.ledger.blocks().end()) {
      // Blocks do not overlap: no other block holds an address that starts this one.
      if (count > it->second.size) return false;
      // The shard's mutex is held here and is not recursive, so use must not call anything that
      // locks a shard.
      use(addr, it->second);
      return true;
    }
  }
  uintptr_t best = 0;
  bool found = false;
  for (Shard& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto it = shard.ledger.blocks().upper_bound(addr);
    if (it == shard.ledger.blocks().begin()) continue;
    --it;
    // The block that could hold addr is the one with the greatest start not above it, taken over
    // all shards.
    if (!found || it->first > best) {
      best = it->first;
      found = true;
    }
  }
  if (!found) return false;
  Shard& shard = ShardOf(best);
  std::lock_guard<std::mutex> lock(shard.mutex);
  auto it = shard.ledger.blocks().find(best);
  if (it == shard.ledger.blocks().end()) return false;  // freed meanwhile
  uint64_t offset = addr - best;
  // Testing offset first keeps the subtraction from wrapping. An empty range at the very end of a
  // block passes.
  if (offset > it->second.size || count > it->second.size - offset) return false;
  use(best, it->second);
  return true;
}

}  // namespace sim
}  // namespace tuskel
