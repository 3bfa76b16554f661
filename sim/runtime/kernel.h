// A kernel as the simulated device runs it: its seed decides its basic blocks, and only
// a kernel of an instrumented binary counts how often each of them ran, adding the counts
// into the counter buffer of its launch.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tuskel {
namespace sim {

// The basic blocks of a simulated kernel: at most this many counters per launch.
constexpr size_t kMaxBasicBlocks = 32;
constexpr size_t kCounterBytes = 8 * kMaxBasicBlocks;

// A stub's kernel is the one named at the stub's registration; a handle launch's kernel
// is the tiling key's in the binary.
struct Kernel {
  uint64_t seed = 0;
  bool instrumented = false;
};

uint64_t Mix(uint64_t x);
// The seed of the kernel registered under a name.
uint64_t NameSeed(const char* name);
// The seed of a tiling key's kernel in the binary with this checksum.
inline uint64_t TilingKeySeed(uint64_t checksum, uint64_t tiling_key) {
  return Mix(checksum) ^ Mix(tiling_key);
}

// The basic-block counts of one launch with this blockDim into counts[0 ..); answers
// their number, from 4 to kMaxBasicBlocks.
size_t BasicBlockCounts(uint64_t seed, uint32_t blockDim, uint64_t* counts);

// Adds each count to the 64-bit little-endian word of its block from the buffer's start,
// as instrumented code increments its counters: launches that share a buffer sum up.
void AddCounters(uintptr_t buffer, const uint64_t* counts, size_t blocks);

}  // namespace sim
}  // namespace tuskel
