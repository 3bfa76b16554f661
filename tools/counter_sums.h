// Counter sums by counter index, kept in blocks that exist only where some counter is
// non-zero: summing launches costs what their data costs, not the buffer's 16 MiB, and
// the hottest indexes and the heat strip are found from the blocks alone.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>

#include "tools/count.h"

namespace tuskel {
namespace cli {

class CounterSums {
 public:
  void Add(uint64_t index, Count value);
  Count Get(uint64_t index) const;
  bool empty() const { return blocks_.empty(); }

  // Calls visit(index, sum) for every non-zero sum, by index.
  template <typename Visit>
  void ForEach(Visit visit) const {
    for (const auto& [key, block] : blocks_) {
      for (uint64_t i = 0; i < kBlockSize; ++i) {
        if (block->sums[i] != 0) visit(key * kBlockSize + i, block->sums[i]);
      }
    }
  }

 private:
  static constexpr uint64_t kBlockSize = 512;
  struct Block {
    std::array<Count, kBlockSize> sums{};
  };
  std::map<uint64_t, std::unique_ptr<Block>> blocks_;  // by index / kBlockSize
  // Launches are read in index order: the block last added to is the likely next one.
  uint64_t last_key_ = 0;
  Block* last_ = nullptr;
};

}  // namespace cli
}  // namespace tuskel
