/*
 * Finds the runtime's six memory operations for the collector, from the weak reference where the
 * loader bound it and otherwise by a name lookup. One macro stamps out an accessor per operation,
 * each with its own cache over a shared helper. The presence test asks the accessors in turn and
 * remembers only success.
 */
#include "runtime/rt_memory.h"

#include <dlfcn.h>

#include <atomic>

namespace tuskel {
namespace rt {
namespace {

template <typename Fn>
Fn* Bound(Fn* weak, const char* name, std::atomic<Fn*>& found) {
  if (weak != nullptr) return weak;
  Fn* fn = found.load(std::memory_order_acquire);
  if (fn == nullptr) {
    fn = reinterpret_cast<Fn*>(dlsym(RTLD_DEFAULT, name));
    // A miss is not stored, so a runtime loaded later is still found by a later call.
    if (fn != nullptr) found.store(fn, std::memory_order_release);
  }
  return fn;
}

}  // namespace

#define TUSKEL_BOUND(function, name)                      \
  decltype(&::name) function() {                          \
    static std::atomic<decltype(&::name)> found{nullptr}; \
    return Bound(::name, #name, found);                   \
  }
TUSKEL_BOUND(Malloc, rtMalloc)
TUSKEL_BOUND(Memset, rtMemset)
TUSKEL_BOUND(MallocHost, rtMallocHost)
TUSKEL_BOUND(Memcpy, rtMemcpy)
TUSKEL_BOUND(Free, rtFree)
TUSKEL_BOUND(FreeHost, rtFreeHost)
#undef TUSKEL_BOUND

bool MemoryOperationsPresent() {
  // Once found, an operation stays found: every launch asks, one load answers.
  static std::atomic<bool> all_found{false};
  if (all_found.load(std::memory_order_acquire)) return true;
  const bool found = Malloc() != nullptr && Memset() != nullptr && MallocHost() != nullptr &&
                     Memcpy() != nullptr && Free() != nullptr && FreeHost() != nullptr;
  if (found) all_found.store(true, std::memory_order_release);
  return found;
}

}  // namespace rt
}  // namespace tuskel
