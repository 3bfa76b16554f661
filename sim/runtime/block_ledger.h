// The accounting of one kind of memory block: the live blocks, the addresses freed and
// not handed out again (so that a second free is told from a free of anything else), and
// the counts of what happened. Device and host memory keep one each; the caller locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include "sim/runtime/node_cache.h"

namespace tuskel {
namespace sim {

enum class FreeOutcome { kFreed, kDoubleFree, kUnknown };

struct LedgerCounts {
  uint64_t allocs = 0;
  uint64_t frees = 0;
  uint64_t double_frees = 0;
  uint64_t unknown_frees = 0;
};

template <typename Value>
class BlockLedger {
 public:
  using BlockMap = std::map<uintptr_t, Value, std::less<uintptr_t>,
                            CachedNodes<std::pair<const uintptr_t, Value>>>;

  void Add(uintptr_t addr, const Value& value) {
    blocks_[addr] = value;
    freed_.erase(addr);
    ++counts_.allocs;
  }

  // Forgets the live block at addr, handing its value to *released; anything else is a
  // double free (an address freed before) or an unknown one, and changes only the counts.
  FreeOutcome Remove(uintptr_t addr, Value* released) {
    auto it = blocks_.find(addr);
    if (it == blocks_.end()) {
      if (addr != 0 && freed_.count(addr) != 0) {
        ++counts_.double_frees;
        return FreeOutcome::kDoubleFree;
      }
      ++counts_.unknown_frees;
      return FreeOutcome::kUnknown;
    }
    *released = it->second;
    blocks_.erase(it);
    freed_.insert(addr);
    ++counts_.frees;
    return FreeOutcome::kFreed;
  }

  BlockMap& blocks() { return blocks_; }
  const BlockMap& blocks() const { return blocks_; }
  const LedgerCounts& counts() const { return counts_; }

 private:
  using AddressSet = std::set<uintptr_t, std::less<uintptr_t>, CachedNodes<uintptr_t>>;

  NodeCache block_nodes_;
  NodeCache freed_nodes_;
  BlockMap blocks_{typename BlockMap::allocator_type(&block_nodes_)};
  AddressSet freed_{AddressSet::allocator_type(&freed_nodes_)};
  LedgerCounts counts_;
};

}  // namespace sim
}  // namespace tuskel
