/*
 * Shifts the runtime's host buffers to a chosen offset within a page and undoes the shift on
 * release. Allocation asks the real function for a page more and records which block each shifted
 * address came from; freeing looks that up, under the same mutex, and gives the original block
 * back.
 */
#include "bench/host_placement.h"

#include <dlfcn.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "runtime/rt_api.h"

namespace {

constexpr uintptr_t kPage = 4096;

long page_offset = -1;
std::mutex blocks_mutex;
std::map<void*, void*> blocks;  // address handed out -> the runtime's block

template <typename Function>
Function Real(const char* name) {
  // RTLD_NEXT skips this program's own definition, which would otherwise call itself.
  void* real = dlsym(RTLD_NEXT, name);
  if (real == nullptr) abort();
  return reinterpret_cast<Function>(real);
}

}  // namespace

namespace tuskel {
namespace bench {

void SetHostBufferPageOffset(long offset) {
  page_offset = offset < 0 ? -1 : offset % static_cast<long>(kPage);
}

}  // namespace bench
}  // namespace tuskel

extern "C" __attribute__((visibility("default"))) rtError_t rtMallocHost(void** hostPtr,
                                                                         uint64_t size,
                                                                         uint16_t moduleId) {
  using Function = rtError_t (*)(void**, uint64_t, uint16_t);
  static const Function real = Real<Function>("rtMallocHost");
  if (page_offset < 0 || hostPtr == nullptr) return real(hostPtr, size, moduleId);
  void* block = nullptr;
  const rtError_t rc = real(&block, size + kPage, moduleId);
  if (rc != RT_ERROR_NONE || block == nullptr) {
    *hostPtr = block;
    return rc;
  }
  const uintptr_t start = reinterpret_cast<uintptr_t>(block);
  // Adding a page first keeps the unsigned subtraction from wrapping. For offset 0 and a block 16
  // bytes into a page, the shift is (0 + 4096 - 16) % 4096 = 4080.
  const uintptr_t shift = (static_cast<uintptr_t>(page_offset) + kPage - start % kPage) % kPage;
  void* placed = reinterpret_cast<void*>(start + shift);
  {
    std::lock_guard<std::mutex> lock(blocks_mutex);
    blocks[placed] = block;
  }
  *hostPtr = placed;
  return rc;
}

extern "C" __attribute__((visibility("default"))) rtError_t rtFreeHost(void* hostPtr) {
  using Function = rtError_t (*)(void*);
  static const Function real = Real<Function>("rtFreeHost");
  // An address that isn't in the map goes to the runtime unchanged.
  void* block = hostPtr;
  {
    std::lock_guard<std::mutex> lock(blocks_mutex);
    auto it = blocks.find(hostPtr);
    if (it != blocks.end()) {
      block = it->second;
      // Erased before the block is freed, or another thread could get the same address and lose
      // its new entry here.
      blocks.erase(it);
    }
  }
  return real(block);
}
