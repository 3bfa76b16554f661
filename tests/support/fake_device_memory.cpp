#include "tests/support/fake_device_memory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tuskel {
namespace test {
namespace fakemem {

State& state() {
  static State s;
  return s;
}

// device_live and device_dead never share a pointer, because rtFree moves it from one to the
// other, so each block is freed once here. Assigning a new State keeps references from state()
// valid.
void Reset() {
  State& s = state();
  for (auto& [ptr, size] : s.device_live) free(ptr);
  for (void* ptr : s.device_dead) free(ptr);
  for (void* ptr : s.host_live) free(ptr);
  s = State();
}

// Counts logged calls, including those that were made to fail.
int CallCount(const std::string& function) {
  int n = 0;
  for (const Call& call : state().calls) n += call.function == function ? 1 : 0;
  return n;
}

bool DeviceLive(const void* ptr) { return state().device_live.count(const_cast<void*>(ptr)) > 0; }

bool AllEqual(const void* ptr, uint64_t size, unsigned char value) {
  const unsigned char* p = static_cast<const unsigned char*>(ptr);
  for (uint64_t i = 0; i < size; ++i) {
    if (p[i] != value) return false;
  }
  return true;
}

bool AllZero(const void* ptr, uint64_t size) { return AllEqual(ptr, size, 0); }

// The size is looked up by the block's start address, so pass the pointer rtMalloc gave, not one
// inside the block.
void Fill(void* device, unsigned char value) { memset(device, value, state().device_live[device]); }

namespace {

// Records the call; returns the injected error code, or 0. Throws when told to.
rtError_t Enter(const Call& call, bool throw_now = true) {
  State& s = state();
  // Logging comes before counting, so n includes this call and the first call is number 1. With
  // fail["rtMalloc"][2] set, the first rtMalloc succeeds and the second returns the code.
  s.calls.push_back(call);
  const int n = CallCount(call.function);
  auto rule = s.fail.find(call.function);
  // A throw rule wins over an error code for the same call. rtFree passes false because it throws
  // later, after its bookkeeping.
  if (throw_now) {
    auto t = s.throw_at.find(call.function);
    if (t != s.throw_at.end() && t->second == n) throw std::runtime_error("injected");
  }
  if (rule != s.fail.end()) {
    auto code = rule->second.find(n);
    if (code != rule->second.end()) return code->second;
  }
  return RT_ERROR_NONE;
}

// Fresh memory from the C allocator is often zero already (pages straight from the
// kernel): every byte is written, so that a buffer nobody clears is seen as such.
void* FreshBlock(uint64_t size, unsigned char fill) {
  void* p = malloc(size);
  if (p != nullptr) memset(p, fill, size);
  return p;
}

// The simulated runtime's code for memory the host allocator could not supply.
constexpr rtError_t kOutOfMemory = 207001;

}  // namespace
}  // namespace fakemem
}  // namespace test
}  // namespace tuskel

namespace fakemem = tuskel::test::fakemem;
using fakemem::Call;
using fakemem::state;

extern "C" {

rtError_t rtMalloc(void** devPtr, uint64_t size, uint32_t type, uint16_t moduleId) {
  if (rtError_t e = fakemem::Enter({"rtMalloc", nullptr, nullptr, size, type, moduleId})) return e;
  void* p = fakemem::FreshBlock(size, fakemem::kFreshDeviceByte);
  if (p == nullptr) return fakemem::kOutOfMemory;
  state().device_live[p] = size;
  state().free_attempts[p] = 0;
  *devPtr = p;
  return RT_ERROR_NONE;
}

rtError_t rtMemset(void* devPtr, uint64_t destMax, uint32_t value, uint64_t count) {
  if (rtError_t e = fakemem::Enter({"rtMemset", devPtr, nullptr, destMax, value, count})) return e;
  memset(devPtr, static_cast<int>(value), count);
  return RT_ERROR_NONE;
}

rtError_t rtMallocHost(void** hostPtr, uint64_t size, uint16_t moduleId) {
  if (rtError_t e = fakemem::Enter({"rtMallocHost", nullptr, nullptr, size, 0, moduleId})) return e;
  void* p = fakemem::FreshBlock(size, fakemem::kFreshHostByte);
  if (p == nullptr) return fakemem::kOutOfMemory;
  state().host_live.insert(p);
  // A high-water mark: allocate, allocate, free, allocate leaves it at 2.
  state().host_max_alive =
      std::max(state().host_max_alive, static_cast<int>(state().host_live.size()));
  *hostPtr = p;
  return RT_ERROR_NONE;
}

rtError_t rtMemcpy(void* dst, uint64_t destMax, const void* src, uint64_t count, uint32_t kind) {
  if (rtError_t e = fakemem::Enter({"rtMemcpy", const_cast<void*>(src), dst, destMax, count, kind}))
    return e;
  memcpy(dst, src, count);
  return RT_ERROR_NONE;
}

rtError_t rtFree(void* devPtr) {
  fakemem::State& s = state();
  const rtError_t e = fakemem::Enter({"rtFree", devPtr}, false);
  // Attempts are counted before the injected error is returned, so a failed free still shows. A
  // second free of the same buffer raises its count to 2 and is not an unknown free.
  auto known = s.free_attempts.find(devPtr);
  if (known == s.free_attempts.end()) {
    ++s.unknown_frees;
  } else {
    ++known->second;
  }
  // On an injected error the buffer stays in device_live.
  if (e != RT_ERROR_NONE) return e;
  auto live = s.device_live.find(devPtr);
  if (live != s.device_live.end()) {
    // Kept until Reset, so no later allocation gets the same address.
    s.device_dead.push_back(devPtr);
    s.device_live.erase(live);
  }
  auto t = s.throw_at.find("rtFree");
  if (t != s.throw_at.end() && t->second == fakemem::CallCount("rtFree")) {
    throw std::runtime_error("injected");
  }
  return RT_ERROR_NONE;
}

rtError_t rtFreeHost(void* hostPtr) {
  // A refused release keeps the block live, as a runtime that refuses keeps it.
  if (rtError_t e = fakemem::Enter({"rtFreeHost", hostPtr}, false)) return e;
  if (state().host_live.erase(hostPtr) > 0) free(hostPtr);
  return RT_ERROR_NONE;
}

}  // extern "C"
