/*
 * Wraps rtMemcpy so that other threads can wait for a device-to-host copy to begin. Each such copy
 * raises a count under the mutex and wakes the waiters, who leave once their target is reached or
 * the stop flag is set. The count never goes back, so targets are totals since program start.
 */
#include "bench/slow_copies.h"

#include <dlfcn.h>
#include <time.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "runtime/rt_api.h"

namespace {

constexpr uint32_t kDeviceToHost = 2;

// Read without the mutex, so set it while no other thread is copying.
uint32_t copy_ms = 0;
std::mutex mutex;
std::condition_variable copy_begun;
uint64_t copies_begun = 0;
bool stopped = false;

}  // namespace

namespace tuskel {
namespace bench {

void SetDeviceToHostCopyMs(uint32_t ms) { copy_ms = ms; }

uint64_t DeviceToHostCopiesBegun() {
  std::lock_guard<std::mutex> lock(mutex);
  return copies_begun;
}

bool WaitForDeviceToHostCopies(uint64_t count) {
  std::unique_lock<std::mutex> lock(mutex);
  copy_begun.wait(lock, [count] { return copies_begun >= count || stopped; });
  // A target already reached yields true even after a stop.
  return copies_begun >= count;
}

void StopWaitingForCopies() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Stays set until ResumeWaitingForCopies, so later waits do not block either.
    stopped = true;
  }
  copy_begun.notify_all();
}

void ResumeWaitingForCopies() {
  std::lock_guard<std::mutex> lock(mutex);
  stopped = false;
}

}  // namespace bench
}  // namespace tuskel

extern "C" __attribute__((visibility("default"))) rtError_t rtMemcpy(void* dst, uint64_t destMax,
                                                                     const void* src,
                                                                     uint64_t count,
                                                                     uint32_t kind) {
  using Function = rtError_t (*)(void*, uint64_t, const void*, uint64_t, uint32_t);
  static const Function real = [] {
    // RTLD_NEXT skips this definition, which would otherwise call itself.
    void* found = dlsym(RTLD_NEXT, "rtMemcpy");
    if (found == nullptr) abort();
    return reinterpret_cast<Function>(found);
  }();
  if (kind != kDeviceToHost) return real(dst, destMax, src, count, kind);
  {
    std::lock_guard<std::mutex> lock(mutex);
    ++copies_begun;
  }
  copy_begun.notify_all();
  const rtError_t rc = real(dst, destMax, src, count, kind);
  if (copy_ms > 0) {
    // 1500 ms becomes 1 s and 500000000 ns; an interrupted sleep continues with the remainder.
    struct timespec rest = {static_cast<time_t>(copy_ms / 1000),
                            static_cast<long>(copy_ms % 1000) * 1000000L};
    while (nanosleep(&rest, &rest) != 0) {
    }
  }
  return rc;
}
