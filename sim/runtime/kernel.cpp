#include "sim/runtime/kernel.h"

namespace tuskel {
namespace sim {
namespace {

uint64_t LittleEndian(uint64_t word) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return __builtin_bswap64(word);
#else
  return word;
#endif
}

}  // namespace

uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

uint64_t NameSeed(const char* name) {
  uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
    hash = (hash ^ *p) * 0x100000001b3ull;
  }
  return hash;
}

// The kernel's own block structure (from its seed: the entry block, straight-line
// blocks, loop bodies of a fixed trip count and a few branches never taken), each
// executed once per block of the launch's blockDim. Nothing else: no address, no
// sequence number, so the same launch of the same program gives the same counts in
// every run.
size_t BasicBlockCounts(uint64_t seed, uint32_t blockDim, uint64_t* counts) {
  const size_t blocks = 4 + Mix(seed) % (kMaxBasicBlocks - 3);
  counts[0] = blockDim;
  for (size_t i = 1; i < blocks; ++i) {
    const uint64_t shape = Mix(seed ^ Mix(i));
    switch (shape % 8) {
      case 0:
        counts[i] = 0;  // a branch this kernel never takes
        break;
      case 1:
      case 2:
        counts[i] = blockDim;
        break;
      default:
        counts[i] = uint64_t{blockDim} * (2 + (shape >> 8) % 63);
    }
  }
  return blocks;
}

// Atomic, as the device's increments are: launches of two threads on one stream run in
// order on a device, but side by side here, and must lose no count when they share a
// buffer. A buffer is the start of a device block, so its words are aligned.
void AddCounters(uintptr_t buffer, const uint64_t* counts, size_t blocks) {
  uint64_t* words = reinterpret_cast<uint64_t*>(buffer);
  for (size_t i = 0; i < blocks; ++i) {
    uint64_t old = __atomic_load_n(&words[i], __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(&words[i], &old,
                                        LittleEndian(LittleEndian(old) + counts[i]), true,
                                        __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
  }
}

}  // namespace sim
}  // namespace tuskel
