/*
 * Adds values into blocks made on first use; an index whose block does not exist reads as zero.
 */
#include "tools/counter_sums.h"

namespace tuskel {
namespace cli {

void CounterSums::Add(uint64_t index, Count value) {
  // A zero must not create a block, or empty() would turn false without any sum.
  if (value == 0) return;
  const uint64_t key = index / kBlockSize;
  if (last_ == nullptr || key != last_key_) {
    std::unique_ptr<Block>& block = blocks_[key];
    if (!block) block = std::make_unique<Block>();
    last_ = block.get();
    last_key_ = key;
  }
  last_->sums[index % kBlockSize] += value;
}

Count CounterSums::Get(uint64_t index) const {
  auto it = blocks_.find(index / kBlockSize);
  return it == blocks_.end() ? 0 : it->second->sums[index % kBlockSize];
}

}  // namespace cli
}  // namespace tuskel
